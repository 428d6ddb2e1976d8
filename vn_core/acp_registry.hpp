// The public ACP agent registry: its document, how one agent is installed on this machine, and
// the record of installed agents (engines/installed.json in the data folder). Failures are one
// plain text each.
#pragma once


#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/json.hpp"

namespace vn_core::acp_registry {


// Variable name to value, ordered by name byte for byte.
using EnvMap = std::map<std::string, std::string>;

struct Package {
  std::string package;
  std::vector<std::string> args;
  EnvMap env;
  bool operator==(const Package&) const = default;
};

// One prebuilt archive.
struct Binary {
  std::string archive;  // URL
  std::string cmd;      // the command's path inside the unpacked archive
  std::vector<std::string> args;
  std::optional<std::string> sha256;  // as published
  EnvMap env;
  bool operator==(const Binary&) const = default;
};

struct Distribution {
  std::optional<Package> npx;
  std::optional<Package> uvx;
  // Platform key ("linux-x86_64") to archive.
  std::optional<std::map<std::string, Binary>> binary;
  bool operator==(const Distribution&) const = default;
};

struct Agent {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::optional<std::string> website;
  std::optional<std::string> repository;
  std::vector<std::string> authors;
  Distribution distribution;
  bool operator==(const Agent&) const = default;
};

// The document with its agents not yet read.
struct Raw {
  std::vector<vn::Json> agents;
};

struct InstallPlan {
  // Started through a package runner.
  struct Run {
    std::string command;  // "npx" or "uvx"
    std::vector<std::string> args;
    std::string via;  // the same word, shown as the kind of install
    EnvMap env;
    bool operator==(const Run&) const = default;
  };
  // A prebuilt archive to download and unpack.
  struct Download {
    std::string archive;  // an https URL
    std::string cmd;
    std::vector<std::string> args;
    std::optional<std::string> sha256;
    EnvMap env;
    bool operator==(const Download&) const = default;
  };
  std::variant<Run, Download> how;

  const Run* run() const { return std::get_if<Run>(&how); }
  const Download* download() const { return std::get_if<Download>(&how); }
  bool operator==(const InstallPlan&) const = default;
};

// The agents of a registry document in document order, and how many of its entries could not
// be read (those are skipped). Fails when the text is not a registry document or no entry is
// readable.
vn::Result<std::pair<std::vector<Agent>, size_t>> parse(std::string_view text);

// How to install the agent here: npx first, then this platform's https archive, then uvx when
// it is available. Nothing for an agent whose id or version cannot be a folder name.
std::optional<InstallPlan> plan(const Agent& agent, std::string_view platform, bool uvx_available);

// This machine's platform key: "linux-" and the processor ("linux-x86_64", "linux-aarch64").
std::string platform_key();
// The key for a processor name as uname reports it ("amd64" and "arm64" read as their usual names).
std::string platform_key(std::string_view machine);

// Whether the text may serve as one folder name: 1 to 128 of A-Z a-z 0-9 . _ + -, not "." or "..".
bool safe_segment(std::string_view s);
// Whether an agent may set this variable (nothing that changes how programs, loaders, package
// managers, proxies or credentials behave).
bool env_allowed(std::string_view name);
// The pairs whose names are allowed.
EnvMap safe_env(const EnvMap& env);

// One installed agent.
struct Installed {
  std::string id;
  std::string name;
  std::string version;
  // "npx" or "uvx", or the full path of the unpacked command.
  std::string command;
  std::vector<std::string> args;
  EnvMap env;
  // The install folder of a downloaded agent.
  std::optional<std::filesystem::path> dir;
  bool operator==(const Installed&) const = default;
};

// The records of the data folder's engines folder.
std::vector<Installed> load_installed();
// The records of engines/installed.json; anything wrong gives none.
std::vector<Installed> load_installed_in(const std::filesystem::path& engines);
// The records, strictly: a missing file is an empty list, a damaged one an error.
vn::Result<std::vector<Installed>> read_installed(const std::filesystem::path& engines);
// Replaces installed.json with these records in one step (temporary file, then rename).
vn::Result<void> save_installed_in(const std::filesystem::path& engines, const std::vector<Installed>& records);
// Appends the record, replacing the first one with its id (returned); deletes the replaced
// record's install folder when the new one uses another.
vn::Result<std::optional<Installed>> add_installed_in(const std::filesystem::path& engines, Installed record);
// Takes out the first record with this id and deletes its install folder; gives the record and
// how the deletion went.
vn::Result<std::pair<std::optional<Installed>, vn::Result<void>>> remove_installed_in(
    const std::filesystem::path& engines, std::string_view id);
// Deletes an install folder that lies inside the engines folder (links resolved), and its
// parent when that is left empty.
vn::Result<void> remove_download(const std::filesystem::path& engines, const std::filesystem::path& dir);
// The command's full path inside the install folder; a command that leads outside it (absolute,
// "..", or through a link) or holds a control character (NUL included) is refused.
vn::Result<std::filesystem::path> command_in(const std::filesystem::path& dir, std::string_view command);
// The file's SHA-256 as 64 lower-case hex digits.
vn::Result<std::string> sha256_file(const std::filesystem::path& path);

// ---- downloaded archives, checked before they are unpacked ----

// One member of an archive as its header gives it.
struct Member {
  std::string name;
  // '-' file, 'd' folder, 'l' symbolic link, 'h' hard link, anything else a special file.
  char type = '-';
  // The link's target, for 'l' and 'h'.
  std::string target;
  bool operator==(const Member&) const = default;
};
// tar: ustar, pax and GNU headers, plain or compressed (gzip, bzip2, xz, lzma, lzip, zstd,
// compress). zip: the central directory.
enum class ArchiveFormat { Tar, Zip };
// The members of an archive, read from its headers (nothing is unpacked); an archive that cannot
// be read whole is an error.
vn::Result<std::vector<Member>> archive_members(const std::filesystem::path& file, ArchiveFormat format);
// The same for an archive held in memory.
vn::Result<std::vector<Member>> archive_members_in(std::string_view bytes, ArchiveFormat format);
// Why the members must not be unpacked, or nothing when they are safe: no name or link target
// with a control character, no absolute name, no ".." part, no special file or hard link, no
// member written through a link, and no link that leads out of the tree once every link of the
// archive is followed.
std::optional<std::string> unsafe_member(const std::vector<Member>& members);
// Unpacks into the existing folder `tree` exactly the members that archive_members listed and
// unsafe_member passed: the same reader reads the archive again, and each entry is written only
// once it is the member of its place in the list, so what is unpacked is what was checked (an
// entry read otherwise fails with "the archive read otherwise than when it was checked: {name}").
// Folders and files keep their modes less set-id bits and write access for group and others;
// nothing is written through a link. Refuses a list unsafe_member does not pass.
vn::Status unpack_archive(const std::filesystem::path& file, ArchiveFormat format,
                          const std::vector<Member>& members, const std::filesystem::path& tree);
// The same for an archive held in memory.
vn::Status unpack_archive_in(std::string_view bytes, ArchiveFormat format, const std::vector<Member>& members,
                             const std::filesystem::path& tree);
// Whether the text holds a byte below 0x20 or 0x7f (NUL included).
bool has_control_byte(std::string_view text);

}  // namespace vn_core::acp_registry
