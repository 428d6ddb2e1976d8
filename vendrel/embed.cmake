# cmake -DIN=file -DOUT=source.cpp -DNAME=kName -P embed.cmake: writes a C++ source that defines
# vendrel::view::brand::<NAME> (the file's bytes) and <NAME>Size.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}.\n#include <cstddef>\n\nnamespace vendrel::view::brand {\n"
  "extern const unsigned char ${NAME}[];\nextern const std::size_t ${NAME}Size;\n"
  "const unsigned char ${NAME}[] = {${bytes}};\nconst std::size_t ${NAME}Size = sizeof(${NAME});\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
