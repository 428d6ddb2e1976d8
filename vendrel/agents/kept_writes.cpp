#include "vendrel/agents/kept_writes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/hash.hpp"

namespace vendrel::agents {

namespace fs = std::filesystem;

namespace {

// Room a place must have to be chosen: what waits is output of a run or a few, not more.
constexpr uint64_t kRoomNeeded = uint64_t{16} << 20;
// A file this much larger than what still waits in it is written afresh.
constexpr size_t kCompactAbove = size_t{8} << 20;

fs::path absolute_data(const fs::path& data_dir) {
  std::error_code ec;
  return fs::absolute(data_dir, ec).lexically_normal();
}

std::optional<fs::path> xdg_folder(const char* var, const char* under_home) {
  if (auto dir = vn::env_var(var); dir && fs::path(*dir).is_absolute()) return fs::path(*dir) / "vendrel";
  const fs::path home = vn::home_dir();
  if (home.empty() || !home.is_absolute()) return std::nullopt;
  return home / under_home / "vendrel";
}

struct Candidate {
  fs::path folder;
  bool make = false;            // made (0700) when missing
  bool lost_at_logout = false;  // the runtime folder
};

std::vector<Candidate> candidates() {
  std::vector<Candidate> out;
  if (auto state = xdg_folder("XDG_STATE_HOME", ".local/state")) out.push_back({*state, true});
  if (auto cache = xdg_folder("XDG_CACHE_HOME", ".cache")) out.push_back({*cache, true});
  out.push_back({fs::path(fmt::format("/var/tmp/vendrel-{}", ::geteuid())), true});
  if (auto run = vn::env_var("XDG_RUNTIME_DIR"); run && fs::path(*run).is_absolute())
    out.push_back({fs::path(*run), false, true});
  return out;
}

// Why the folder will not do, or nothing when it will.
std::optional<std::string> refuse(const Candidate& c, const struct stat* data_st) {
  if (c.make) {
    std::error_code ec;
    // Made by this user for this user alone: 0700 from the start, the parents as usual.
    fs::create_directories(c.folder.parent_path(), ec);
    if (::mkdir(c.folder.c_str(), 0700) != 0 && errno != EEXIST)
      return fmt::format("{} cannot be made: {}", c.folder.native(), std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(c.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fmt::format("{} is no folder", c.folder.native());
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return fmt::format("{} is not this user's alone", c.folder.native());
  if (data_st && st.st_dev == data_st->st_dev)
    return fmt::format("{} is on the data folder's file system", c.folder.native());
  struct statvfs vfs {};
  if (::statvfs(c.folder.c_str(), &vfs) == 0 &&
      static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize) < kRoomNeeded)
    return fmt::format("{} has no room", c.folder.native());
  return std::nullopt;
}

std::string write_line(const view::UnsavedWrite& w) {
  vn::Json line = vn::Json::object();
  line["w"] = unsaved_write_json(w);
  return vn::dump_json(line) + "\n";
}

std::string record_line(int64_t message, const vn::Json& body, int64_t session) {
  vn::Json line = vn::Json::object();
  line["r"] = message;
  line["session"] = session;
  line["body"] = body;
  return vn::dump_json(line) + "\n";
}

std::string answer_line(int64_t session, const std::string& text) {
  vn::Json line = vn::Json::object();
  line["a"] = session;
  line["text"] = text;
  return vn::dump_json(line) + "\n";
}

}  // namespace

std::string kept_file_name(const fs::path& data_dir) {
  // A plain hash names the file: a digest through OpenSSL would cost every start some 3 MB of its
  // library's pages.
  return fmt::format("vendrel-waiting-{:016x}.jsonl", vn::stable_hash(absolute_data(data_dir).native()));
}

vn::Result<KeptPlace> kept_place(const fs::path& data_dir) {
  const fs::path data = absolute_data(data_dir);
  struct stat data_st {};
  const bool data_known = ::stat(data.c_str(), &data_st) == 0;
  std::vector<std::string> refused;
  for (const auto& c : candidates()) {
    if (auto why = refuse(c, data_known ? &data_st : nullptr)) {
      refused.push_back(*why);
      continue;
    }
    return KeptPlace{c.folder / kept_file_name(data), c.lost_at_logout};
  }
  if (!vn::env_var("XDG_RUNTIME_DIR")) refused.emplace_back("XDG_RUNTIME_DIR is not set");
  return vn::fail("no place to keep them: {}", fmt::join(refused, "; "));
}

std::vector<fs::path> kept_file_candidates(const fs::path& data_dir) {
  const fs::path data = absolute_data(data_dir);
  std::vector<fs::path> out;
  for (const auto& c : candidates()) out.push_back(c.folder / kept_file_name(data));
  // Earlier versions: one JSON document, in the runtime folder or HOME.
  const std::string legacy = fmt::format("vendrel-waiting-{:016x}.json", vn::stable_hash(data.native()));
  for (const char* var : {"XDG_RUNTIME_DIR", "HOME"}) {
    if (auto dir = vn::env_var(var); dir && fs::path(*dir).is_absolute()) out.push_back(fs::path(*dir) / legacy);
  }
  // Where the marker says the last run put it, when that run looked in other folders (another
  // XDG_STATE_HOME): a file of this name only, in a folder of the user's own.
  if (auto text = vn::read_file(kept_marker(data))) {
    std::string where = *text;
    while (!where.empty() && (where.back() == '\n' || where.back() == '\r')) where.pop_back();
    const fs::path file = fs::path(where).lexically_normal();
    if (file.is_absolute() && file.filename() == kept_file_name(data) && std::ranges::find(out, file) == out.end() &&
        vn::check_own_folder(file.parent_path()))
      out.push_back(file);
  }
  return out;
}

fs::path kept_marker(const fs::path& data_dir) {
  return absolute_data(data_dir) / "vendrel-waiting.where";
}

vn::Json unsaved_write_json(const view::UnsavedWrite& w) {
  vn::Json j = vn::Json::object();
  j["session"] = w.session;
  j["event"] = w.event;
  j["role"] = w.role;
  j["kind"] = w.kind;
  j["body"] = w.body;
  j["text"] = w.text;
  j["update"] = w.update ? vn::Json(*w.update) : vn::Json();
  j["status"] = w.status ? vn::Json(std::string(w.status->as_str())) : vn::Json();
  j["key"] = w.key ? vn::Json(*w.key) : vn::Json();
  if (w.clears) j["clears"] = *w.clears;
  return j;
}

view::UnsavedWrite unsaved_write_from_json(const vn::Json& j) {
  view::UnsavedWrite w;
  w.session = j.at("session").get<int64_t>();
  w.event = j.at("event").get<bool>();
  w.role = j.at("role").get<std::string>();
  w.kind = j.at("kind").get<std::string>();
  w.body = j.at("body");
  w.text = j.at("text").get<std::string>();
  if (!j.at("update").is_null()) w.update = j.at("update").get<int64_t>();
  if (!j.at("status").is_null()) w.status = vn_core::store::SessionStatus::parse(j.at("status").get<std::string>());
  if (!j.at("key").is_null()) w.key = j.at("key").get<std::string>();
  if (auto clears = j.find("clears"); clears != j.end() && !clears->is_null()) w.clears = clears->get<std::string>();
  return w;
}

KeptContent read_kept_text(std::string_view text) {
  KeptContent out;
  // An earlier version's single document: {"writes": [...], "records": [{message, session, body}]}.
  if (text.starts_with("{\"writes\"")) {
    try {
      auto doc = vn::Json::parse(text);
      for (const auto& w : doc.at("writes")) out.writes.push_back(unsaved_write_from_json(w));
      for (const auto& r : doc.at("records")) {
        out.records.emplace_back(r.at("message").get<int64_t>(), r.at("body"));
        out.record_sessions.push_back(r.at("session").get<int64_t>());
      }
    } catch (const std::exception&) {
      out = KeptContent{};
      out.unreadable = 1;
    }
    return out;
  }
  std::vector<view::UnsavedWrite> writes;
  size_t done = 0;
  // Per run: its place in the order first kept, its latest body and session, or none once stored.
  std::map<int64_t, size_t> at;
  std::vector<std::optional<std::pair<vn::Json, int64_t>>> bodies;
  std::vector<int64_t> order;
  std::map<int64_t, std::optional<std::string>> answers;  // by session, the last one
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) break;  // cut short by the process's end
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.empty()) continue;
    try {
      auto j = vn::Json::parse(line);
      if (auto w = j.find("w"); w != j.end()) {
        writes.push_back(unsaved_write_from_json(*w));
      } else if (auto d = j.find("d"); d != j.end()) {
        done = std::max(done, d->get<size_t>());
      } else if (auto r = j.find("r"); r != j.end()) {
        const int64_t message = r->get<int64_t>();
        auto [it, added] = at.emplace(message, bodies.size());
        if (added) {
          bodies.emplace_back();
          order.push_back(message);
        }
        bodies[it->second] = std::make_pair(j.at("body"), j.value("session", int64_t{0}));
      } else if (auto rd = j.find("rd"); rd != j.end()) {
        if (auto it = at.find(rd->get<int64_t>()); it != at.end()) bodies[it->second].reset();
      } else if (auto a = j.find("a"); a != j.end()) {
        answers[a->get<int64_t>()] = j.at("text").get<std::string>();
      } else if (auto ad = j.find("ad"); ad != j.end()) {
        answers[ad->get<int64_t>()].reset();
      } else {
        ++out.unreadable;
      }
    } catch (const std::exception&) {
      ++out.unreadable;
    }
  }
  for (size_t i = std::min(done, writes.size()); i < writes.size(); ++i) out.writes.push_back(std::move(writes[i]));
  for (size_t i = 0; i < order.size(); ++i) {
    if (!bodies[i]) continue;
    out.records.emplace_back(order[i], std::move(bodies[i]->first));
    out.record_sessions.push_back(bodies[i]->second);
  }
  for (auto& [session, answer] : answers) {
    if (answer) out.answers.emplace_back(session, std::move(*answer));
  }
  return out;
}

KeptWrites::KeptWrites(fs::path data_dir, std::function<void(std::function<void()>)> post)
    : data_dir_(std::move(data_dir)), post_(std::move(post)) {}

std::shared_ptr<KeptWrites> KeptWrites::at(fs::path file, std::function<void(std::function<void()>)> post) {
  auto kept = std::make_shared<KeptWrites>(fs::path(), std::move(post));
  kept->fixed_ = std::move(file);
  return kept;
}

KeptWrites::~KeptWrites() {
  std::lock_guard lock(mu_);
  if (!buffer_.empty() || stale_) append_locked({});
  if (fd_ >= 0) ::close(fd_);
}

bool KeptWrites::choose_locked() {
  if (place_) return true;
  if (fixed_) {
    place_ = KeptPlace{*fixed_, false};
    return true;
  }
  auto place = kept_place(data_dir_);
  if (!place) {
    if (!place_error_) std::fprintf(stderr, "what the store refuses: %s\n", fmt::format("{:#}", place.error()).c_str());
    place_error_ = place.error();
    return false;
  }
  place_ = *place;
  place_error_.reset();
  return true;
}

void KeptWrites::mark_locked() {
  // The next start tells the user when the file it expects is gone (a folder emptied).
  if (fixed_ || marked_) return;
  vn::Fd marker(::open(kept_marker(data_dir_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (marker) {
    // Its name alone says it: the text (where the file is) may find no room on a full disk.
    (void)vn::write_all(marker.get(), place_->file.native() + "\n");
    marked_ = true;
  }
}

bool KeptWrites::waits_locked() const {
  return !write_lines_.empty() || !record_lines_.empty() || !answer_lines_.empty();
}

void KeptWrites::append_locked(std::string text) {
  if (stale_) {
    // Lines that never reached the file: appending after them would leave them out, and the "d"
    // counts would pass over writes that still wait. The file is written whole from what waits.
    buffer_.clear();
    if (!waits_locked()) return;
    if (choose_locked()) compact_locked();
    return;
  }
  text.insert(0, std::exchange(buffer_, {}));
  if (text.empty()) return;
  if (!choose_locked()) {
    stale_ = true;
    stale_why_ = place_error_ ? fmt::format("{:#}", *place_error_) : std::string("no place for it");
    return;
  }
  if (fd_ < 0) {
    fd_ = ::open(place_->file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      stale_why_ = fmt::format("open {}: {}", place_->file.native(), std::strerror(errno));
      std::fprintf(stderr, "what the store refuses: %s\n", stale_why_.c_str());
      stale_ = true;
      return;
    }
    struct stat st {};
    file_bytes_ = ::fstat(fd_, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    mark_locked();
  }
  if (auto written = vn::write_all(fd_, text); !written) {
    stale_why_ = fmt::format("write {}: {:#}", place_->file.native(), written.error());
    std::fprintf(stderr, "what the store refuses: %s\n", stale_why_.c_str());
    // Perhaps part of a line went in: the next line must not follow it.
    stale_ = true;
    return;
  }
  ::fdatasync(fd_);
  file_bytes_ += text.size();
}

void KeptWrites::settle_locked() {
  if (waits_locked() || !buffer_.empty()) {
    size_t live = 0;
    for (const auto& l : write_lines_) live += l.size();
    for (const auto& [m, l] : record_lines_) live += l.size();
    for (const auto& [s, l] : answer_lines_) live += l.size();
    if (file_bytes_ > kCompactAbove && file_bytes_ > 4 * live) compact_locked();
    return;
  }
  // Nothing waits: the file goes, and the marker with it.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (place_) ::unlink(place_->file.c_str());
  if (marked_) ::unlink(kept_marker(data_dir_).c_str());
  marked_ = false;
  stale_ = false;
  file_bytes_ = 0;
  done_ = 0;
}

std::optional<std::string> KeptWrites::unwritten() const {
  std::lock_guard lock(mu_);
  if (!stale_ || !waits_locked()) return std::nullopt;
  return stale_why_;
}

void KeptWrites::compact_locked() {
  if (!place_) return;
  std::string text;
  for (const auto& l : write_lines_) text += l;
  for (const auto& [m, l] : record_lines_) text += l;
  for (const auto& [s, l] : answer_lines_) text += l;
  const fs::path fresh = place_->file.native() + ".new";
  vn::Fd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || !vn::write_all(fd.get(), text) || ::fdatasync(fd.get()) != 0 ||
      ::rename(fresh.c_str(), place_->file.c_str()) != 0) {
    // The old file stays; it only grows (or, stale, is written whole at the next line).
    ::unlink(fresh.c_str());
    return;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd.release();
  file_bytes_ = text.size();
  done_ = 0;
  stale_ = false;
  mark_locked();
}

void KeptWrites::add_write(const view::UnsavedWrite& write) {
  std::lock_guard lock(mu_);
  std::string line = write_line(write);
  write_lines_.push_back(line);
  buffer_ += line;
  if (!post_) {
    append_locked({});
    return;
  }
  if (flush_posted_) return;
  flush_posted_ = true;
  // All the writes kept in one turn of the window's loop go in one append and one sync.
  post_([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;  // written as it went
    std::lock_guard inner(self->mu_);
    self->flush_posted_ = false;
    self->append_locked({});
  });
}

void KeptWrites::writes_done(size_t count) {
  if (count == 0) return;
  std::lock_guard lock(mu_);
  count = std::min(count, write_lines_.size());
  write_lines_.erase(write_lines_.begin(), write_lines_.begin() + static_cast<std::ptrdiff_t>(count));
  done_ += count;
  if (!waits_locked()) {
    buffer_.clear();
    settle_locked();
    return;
  }
  vn::Json line = vn::Json::object();
  line["d"] = done_;
  append_locked(vn::dump_json(line) + "\n");
  settle_locked();
}

void KeptWrites::add_record(int64_t message, const vn::Json& body, int64_t session) {
  std::string line = record_line(message, body, session);
  std::lock_guard lock(mu_);
  record_lines_[message] = line;
  append_locked(std::move(line));
  settle_locked();
}

void KeptWrites::record_done(int64_t message) {
  std::lock_guard lock(mu_);
  if (record_lines_.erase(message) == 0) return;
  if (waits_locked()) {
    vn::Json line = vn::Json::object();
    line["rd"] = message;
    append_locked(vn::dump_json(line) + "\n");
  }
  settle_locked();
}

void KeptWrites::add_answer(int64_t session, const std::string& text) {
  std::string line = answer_line(session, text);
  std::lock_guard lock(mu_);
  answer_lines_[session] = line;
  append_locked(std::move(line));
  settle_locked();
}

void KeptWrites::answer_done(int64_t session) {
  std::lock_guard lock(mu_);
  if (answer_lines_.erase(session) == 0) return;
  if (waits_locked()) {
    vn::Json line = vn::Json::object();
    line["ad"] = session;
    append_locked(vn::dump_json(line) + "\n");
  }
  settle_locked();
}

void KeptWrites::flush() {
  std::lock_guard lock(mu_);
  append_locked({});
}

void KeptWrites::earlier_taken_in() {
  std::lock_guard lock(mu_);
  if (fixed_ || marked_ || waits_locked() || !buffer_.empty()) return;
  ::unlink(kept_marker(data_dir_).c_str());
}

vn::Result<KeptPlace> KeptWrites::where() {
  std::lock_guard lock(mu_);
  if (!choose_locked()) return std::unexpected(*place_error_);
  return *place_;
}

std::optional<fs::path> KeptWrites::file() const {
  std::lock_guard lock(mu_);
  if (place_) return place_->file;
  return std::nullopt;
}

std::optional<vn::Error> KeptWrites::place_error() const {
  std::lock_guard lock(mu_);
  return place_error_;
}

bool KeptWrites::lost_at_logout() const {
  std::lock_guard lock(mu_);
  return place_ && place_->lost_at_logout;
}

bool KeptWrites::holds_anything() const {
  std::lock_guard lock(mu_);
  return waits_locked();
}

size_t KeptWrites::writes() const {
  std::lock_guard lock(mu_);
  return write_lines_.size();
}

size_t KeptWrites::records() const {
  std::lock_guard lock(mu_);
  return record_lines_.size();
}

}  // namespace vendrel::agents
