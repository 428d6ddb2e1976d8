/*
 * Gets an interactive zsh to load marking hooks without editing the user's own start-up files.
 * integration_env has zsh_dir write the two embedded scripts to the cache folder, then points
 * ZDOTDIR there. The shell reads that folder's .zshenv, which puts the user's ZDOTDIR back,
 * sources the user's .zshenv and loads the second script through VN_SHELL_INTEGRATION. File names
 * and variable names must therefore agree between the C++ code and the script texts.
 */
#include "vn_term/shell.hpp"

#include <cerrno>
#include <cstring>

#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"

namespace vn_term::shell {

namespace {

namespace fs = std::filesystem;

// Read first because ZDOTDIR points here: hands the start-up back to the user's own files.
constexpr std::string_view kZshenv =
    R"ZSH(# vendrel shell integration: restores the user's ZDOTDIR, then loads the user's .zshenv.
if (( ${+VN_USER_ZDOTDIR} )); then
  ZDOTDIR=$VN_USER_ZDOTDIR
else
  unset ZDOTDIR
fi
unset VN_USER_ZDOTDIR
# The nonce stays in this shell only; programs started from it never see it. Every mark and
# question carries it, so that their output cannot pass for the shell's.
typeset -g _VN_ASK_NONCE=${VN_ASK_NONCE-}
unset VN_ASK_NONCE
if [[ -f ${ZDOTDIR:-$HOME}/.zshenv ]]; then
  builtin source ${ZDOTDIR:-$HOME}/.zshenv
fi
if [[ -o interactive && -n ${VN_SHELL_INTEGRATION-} ]]; then
  builtin source $VN_SHELL_INTEGRATION
fi
)ZSH";

// _vn_precmd saves $? first because its next command would overwrite it. It prints mark D only if
// _vn_preexec has set _VN_RAN, so the first prompt and an empty line report no exit status. Mark B
// goes into PS1 inside %{ %}, which keeps it out of zsh's prompt width, and only when absent, so
// copies do not pile up. The encoder pads to two hex digits: a space becomes %20, a newline %0A.
constexpr std::string_view kScript =
    R"ZSH(# vendrel shell integration: command marks (OSC 133), working folder (OSC 7), questions (OSC 1337).
[[ -n ${_VN_INTEGRATED-} ]] && return
typeset -g _VN_INTEGRATED=1
typeset -gi _VN_RAN=0
autoload -Uz add-zsh-hook

# Percent-encodes $1 byte by byte, keeping letters, digits and . ~ _ / -, into _vn_encoded
# (a variable, not output: capturing output forks a subshell, which delays every command's start
# and every prompt). One byte per array element, so that a long pasted command line costs time in
# proportion to its length (appending to a string in a loop grows with its square).
_vn_urlencode() {
  emulate -L zsh
  setopt extended_glob no_multibyte
  local LC_ALL=C
  local -a bytes
  bytes=(${(s::)1})
  bytes=(${bytes/(#m)[^a-zA-Z0-9._~\/-]/%${(l:2::0:)$(( [##16] #MATCH ))}})
  typeset -g _vn_encoded="${(j::)bytes}"
}

_vn_precmd() {
  local ret=$?
  if (( _VN_RAN )); then
    builtin printf '\e]133;D;%s;nonce=%s\a' "$ret" "$_VN_ASK_NONCE"
  fi
  _VN_RAN=0
  _vn_urlencode "$PWD"
  builtin printf '\e]7;file://%s%s\a' "$HOST" "$_vn_encoded"
  builtin printf '\e]133;A;nonce=%s\a' "$_VN_ASK_NONCE"
  local input_mark=$'%{\e]133;B;nonce='$_VN_ASK_NONCE$'\a%}'
  if [[ $PS1 != *"$input_mark"* ]]; then
    PS1+=$input_mark
  fi
}

_vn_preexec() {
  _VN_RAN=1
  _vn_urlencode "$1"
  builtin printf '\e]133;C;cmdline_url=%s;nonce=%s\a' "$_vn_encoded" "$_VN_ASK_NONCE"
}

add-zsh-hook precmd _vn_precmd
add-zsh-hook preexec _vn_preexec

# A line beginning with "# " is a question for the session's bot: nothing runs.
_vn_accept_line() {
  if [[ $BUFFER == '# '* ]]; then
    _vn_urlencode "${BUFFER#\# }"
    builtin printf '\e]1337;VnAsk=%s;%s\a' "$_VN_ASK_NONCE" "$_vn_encoded" >/dev/tty
    builtin print -s -- "$BUFFER"
    BUFFER=
  fi
  zle _vn_orig_accept_line -- "$@"
}

# Runs once, at the first prompt (after .zshrc), to wrap whatever accept-line is installed then.
_vn_install_ask() {
  add-zsh-hook -d precmd _vn_install_ask
  zle -A accept-line _vn_orig_accept_line 2>/dev/null || return 0
  zle -N accept-line _vn_accept_line
}
add-zsh-hook precmd _vn_install_ask
)ZSH";

// VN_CACHE_DIR is the folder itself, while the other choices get subfolders: /x stays /x, but
// XDG_CACHE_HOME=/x gives /x/vendrel. A relative XDG_CACHE_HOME is passed over.
fs::path cache_dir() {
  if (auto v = vn::env_var("VN_CACHE_DIR", false)) return fs::path(*v);
  if (auto xdg = vn::env_var("XDG_CACHE_HOME"); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / "vendrel";
  // Without HOME, the password database's home folder: a path under /tmp could be another user's.
  return vn::home_dir() / ".cache" / "vendrel";
}

// A failed read counts as a difference, so a missing file gets written.
vn::Status bring_up_to_date(const fs::path& file, std::string_view text) {
  auto current = vn::read_file(file);
  if (current && *current == text) return {};
  auto written = vn::write_file_atomic(file, text, 0644);
  if (!written) return vn::fail(std::move(written.error()).context("write {}", file.string()));
  return {};
}

}  // namespace

std::string_view zshenv_text() {
  return kZshenv;
}
std::string_view script_text() {
  return kScript;
}

vn::Result<fs::path> zsh_dir() {
  // Absolute, so that the shell, which starts in another folder, finds it through ZDOTDIR.
  std::error_code ec;
  const fs::path cache = fs::absolute(cache_dir(), ec);
  const fs::path dir = cache / "shell" / "zsh";
  if (ec) return vn::fail(vn::Error(ec.message()).context("create {}", dir.string()));
  // The shell runs what is in there: only from a cache folder of the user's own that no one else
  // can write, made so (0700, whatever the umask) before anything is written into it.
  if (auto own = vn::make_own_folder(cache); !own) {
    // Something other than a folder at the cache path is reported as ENOTDIR; otherwise the error
    // from make_own_folder is passed on.
    if (!fs::is_directory(cache, ec) && fs::exists(cache, ec))
      return vn::fail(vn::Error(std::strerror(ENOTDIR)).context("create {}", dir.string()));
    return std::unexpected(std::move(own.error()));
  }
  // The return value is false for folders that already exist, so only ec tells a failure.
  fs::create_directories(dir, ec);
  if (ec) return vn::fail(vn::Error(ec.message()).context("create {}", dir.string()));
  VN_TRY(bring_up_to_date(dir / ".zshenv", kZshenv));
  VN_TRY(bring_up_to_date(dir / "vendrel.zsh", kScript));
  return dir;
}

// "/usr/bin/zsh" matches, "zsh-beta" does not. VN_ASK_NONCE is not among the pairs: unless it is
// set elsewhere, the marks carry an empty nonce.
vn::Result<EnvPairs> integration_env(std::string_view program) {
  fs::path p(program);
  if (p.filename() != "zsh") return EnvPairs{};
  fs::path dir = VN_TRY(zsh_dir());
  EnvPairs env;
  env.emplace_back("ZDOTDIR", dir.string());
  env.emplace_back("VN_SHELL_INTEGRATION", (dir / "vendrel.zsh").string());
  // When this is left out, the generated .zshenv unsets ZDOTDIR and the user's files are looked
  // for in HOME.
  if (auto user = vn::env_var("ZDOTDIR", false); user && vn::is_valid_utf8(*user)) {
    env.emplace_back("VN_USER_ZDOTDIR", *user);
  }
  return env;
}

}  // namespace vn_term::shell
