#include "vendrel/agents/kept_writes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <tuple>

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

// The folder itself, whichever links lead to it.
fs::path resolved_data(const fs::path& data_dir) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(absolute_data(data_dir), ec);
  return ec || resolved.empty() ? absolute_data(data_dir) : resolved;
}

std::string file_name_of(const fs::path& data) {
  // A plain hash names the file: a digest through OpenSSL would cost every start some 3 MB of its
  // library's pages.
  return fmt::format("vendrel-waiting-{:016x}.jsonl", vn::stable_hash(data.native()));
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
  // Its parents first: in a folder that others can write, they could move this one away.
  if (c.make) {
    std::error_code ec;
    fs::create_directories(c.folder.parent_path(), ec);
  }
  if (auto parents = vn::check_own_parents(c.folder); !parents) return parents.error().full();
  // Made by this user for this user alone: 0700 from the start, the parents as usual.
  if (c.make && ::mkdir(c.folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fmt::format("{} cannot be made: {}", c.folder.native(), std::strerror(errno));
  if (auto own = vn::check_own_folder(c.folder); !own) return own.error().full();
  struct stat st {};
  if (::stat(c.folder.c_str(), &st) != 0) return fmt::format("{} is no folder", c.folder.native());
  if (data_st && st.st_dev == data_st->st_dev)
    return fmt::format("{} is on the data folder's file system", c.folder.native());
  struct statvfs vfs {};
  if (::statvfs(c.folder.c_str(), &vfs) == 0 &&
      static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize) < kRoomNeeded)
    return fmt::format("{} has no room", c.folder.native());
  return std::nullopt;
}

// Opens the kept file (or its fresh copy) to write. Never waits on what is no file (a FIFO that
// nobody reads would hold the thread, and every end waiting for it, for good).
vn::Result<vn::Fd> open_kept(const fs::path& file, int flags) {
  vn::Fd fd(::open(file.c_str(), flags | O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd && errno == ENXIO) return vn::fail("{} is not a regular file", file.native());
  if (!fd) return vn::fail("{}", std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return vn::fail("{}", std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return vn::fail("{} is not a regular file", file.native());
  return fd;
}

bool no_room(int error) { return error == ENOSPC || error == EDQUOT; }

vn::Status write_lines(int fd, const std::vector<std::shared_ptr<const std::string>>& lines) {
  for (const auto& l : lines) VN_TRY(vn::write_all(fd, *l));
  return {};
}

std::string write_line(const view::UnsavedWrite& w) {
  vn::Json line = vn::Json::object();
  line["w"] = unsaved_write_json(w);
  return vn::dump_json(line) + "\n";
}

std::string answer_line(int64_t session, const std::string& text, const std::string& origin, uint64_t number) {
  vn::Json line = vn::Json::object();
  line["a"] = session;
  line["text"] = text;
  line["origin"] = origin;
  line["number"] = number;
  return vn::dump_json(line) + "\n";
}

// `body` serialised already: a body may be megabytes, serialised once however often it is kept.
std::string record_line(int64_t message, std::string_view body, int64_t session, const std::string& origin,
                        uint64_t number) {
  if (number == 0) return fmt::format("{{\"r\":{},\"session\":{},\"body\":{}}}\n", message, session, body);
  return fmt::format("{{\"r\":{},\"session\":{},\"origin\":{},\"number\":{},\"body\":{}}}\n", message, session,
                     vn::dump_json(vn::Json(origin)), number, body);
}

// The key a line carries ("origin" and "number"); none (0) in a line of an earlier version.
std::pair<std::string, uint64_t> line_key(const vn::Json& j) {
  if (auto number = j.find("number"); number != j.end() && number->is_number_unsigned() && number->get<uint64_t>() != 0)
    return {j.at("origin").get<std::string>(), number->get<uint64_t>()};
  return {};
}

}  // namespace

std::string kept_file_name(const fs::path& data_dir) { return file_name_of(resolved_data(data_dir)); }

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
  // The name of the folder itself, and the one earlier versions gave it by the path it was
  // reached through.
  std::vector<std::string> names{kept_file_name(data)};
  if (file_name_of(data) != names.front()) names.push_back(file_name_of(data));
  std::vector<fs::path> out;
  for (const auto& c : candidates()) {
    for (const auto& name : names) out.push_back(c.folder / name);
  }
  // Earlier versions: one JSON document, in the runtime folder or HOME.
  const std::string legacy = fmt::format("vendrel-waiting-{:016x}.json", vn::stable_hash(data.native()));
  for (const char* var : {"XDG_RUNTIME_DIR", "HOME"}) {
    if (auto dir = vn::env_var(var); dir && fs::path(*dir).is_absolute()) out.push_back(fs::path(*dir) / legacy);
  }
  // Where the marker says the last run put it, when that run looked in other folders (another
  // XDG_STATE_HOME) or reached the data folder through another link: a kept file's name only, in
  // a folder of the user's own.
  if (auto said = kept_marker_place(data)) {
    const fs::path file = said->lexically_normal();
    const std::string name = file.filename().native();
    if (file.is_absolute() && name.starts_with("vendrel-waiting-") && name.ends_with(".jsonl") &&
        std::ranges::find(out, file) == out.end() &&
        vn::check_own_folder(file.parent_path()) && vn::check_own_parents(file.parent_path()))
      out.push_back(file);
  }
  return out;
}

namespace {

// Beside the marker, when its text found no room: a link whose target is the kept file's path.
// A short target is kept in the link's own inode, which a full disk still gives.
fs::path kept_marker_link(const fs::path& data_dir) { return absolute_data(data_dir) / "vendrel-waiting.at"; }

}  // namespace

std::optional<fs::path> kept_marker_place(const fs::path& data_dir) {
  if (auto text = vn::read_file(kept_marker(data_dir))) {
    std::string where = *text;
    while (!where.empty() && (where.back() == '\n' || where.back() == '\r')) where.pop_back();
    if (!where.empty()) return fs::path(where);
  }
  std::error_code ec;
  fs::path link = fs::read_symlink(kept_marker_link(data_dir), ec);
  if (!ec && !link.empty()) return link;
  return std::nullopt;
}

void remove_kept_marker(const fs::path& data_dir) {
  ::unlink(kept_marker(data_dir).c_str());
  ::unlink(kept_marker_link(data_dir).c_str());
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
  if (w.kept_number != 0) {
    j["origin"] = w.kept_origin;
    j["number"] = w.kept_number;
  }
  if (w.settles_number != 0) j["settles"] = vn::Json::array({w.settles_origin, w.settles_number});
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
  // Earlier versions kept writes without keys.
  if (auto number = j.find("number"); number != j.end() && number->is_number_unsigned()) {
    w.kept_origin = j.at("origin").get<std::string>();
    w.kept_number = number->get<uint64_t>();
  }
  if (auto settles = j.find("settles"); settles != j.end() && settles->is_array() && settles->size() == 2) {
    w.settles_origin = settles->at(0).get<std::string>();
    w.settles_number = settles->at(1).get<uint64_t>();
  }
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
        out.record_keys.emplace_back();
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
  struct Body {
    vn::Json body;
    int64_t session = 0;
    std::pair<std::string, uint64_t> key;
  };
  std::vector<std::optional<Body>> bodies;
  std::vector<int64_t> order;
  std::map<int64_t, std::optional<KeptContent::Answer>> answers;  // by session, the last one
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
        bodies[it->second] = Body{j.at("body"), j.value("session", int64_t{0}), line_key(j)};
      } else if (auto rd = j.find("rd"); rd != j.end()) {
        if (auto it = at.find(rd->get<int64_t>()); it != at.end()) bodies[it->second].reset();
      } else if (auto a = j.find("a"); a != j.end()) {
        KeptContent::Answer answer{.session = a->get<int64_t>(), .text = j.at("text").get<std::string>()};
        std::tie(answer.origin, answer.number) = line_key(j);
        answers[answer.session] = std::move(answer);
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
    out.records.emplace_back(order[i], std::move(bodies[i]->body));
    out.record_sessions.push_back(bodies[i]->session);
    out.record_keys.push_back(std::move(bodies[i]->key));
  }
  for (auto& [session, answer] : answers) {
    if (answer) out.answers.push_back(std::move(*answer));
  }
  return out;
}

bool lacks_keys(const KeptContent& content) {
  return std::ranges::any_of(content.writes, [](const auto& w) { return w.kept_number == 0; }) ||
         std::ranges::any_of(content.record_keys, [](const auto& k) { return k.second == 0; }) ||
         std::ranges::any_of(content.answers, [](const auto& a) { return a.number == 0; });
}

vn::Status store_run_body(vn_core::store::Store& store, const KeptWrites* kept, int64_t message,
                          const vn::Json& body) {
  const auto keys = kept ? kept->record_keys(message) : std::vector<std::pair<std::string, uint64_t>>{};
  if (keys.empty()) return store.update_message(message, body);
  return store.transaction([&]() -> vn::Status {
    VN_TRY(store.update_message(message, body));
    std::map<std::string, std::vector<uint64_t>> by_origin;
    for (const auto& [origin, number] : keys) by_origin[origin].push_back(number);
    for (const auto& [origin, numbers] : by_origin) VN_TRY(note_kept_stored(store, origin, numbers));
    return {};
  });
}

vn::Status note_kept_stored(vn_core::store::Store& store, const std::string& origin,
                            const std::vector<uint64_t>& numbers) {
  if (numbers.empty()) return {};
  auto stored = VN_TRY(StoredKeptWrites::read(store));
  for (uint64_t n : numbers) stored.add(origin, n);
  return store.set_kv(kStoredKeptKey, stored.dump());
}

vn::Result<StoredKeptWrites> StoredKeptWrites::read(const vn_core::store::Store& store) {
  auto text = VN_TRY(store.get_kv(kStoredKeptKey));
  return parse(text.value_or(""));
}

StoredKeptWrites StoredKeptWrites::parse(std::string_view text) {
  StoredKeptWrites out;
  auto doc = vn::parse_json(text);
  if (!doc || !doc->is_object()) return out;
  try {
    for (const auto& [origin, ranges] : doc->items()) {
      auto& into = out.ranges_[origin];
      for (const auto& r : ranges) into.emplace_back(r.at(0).get<uint64_t>(), r.at(1).get<uint64_t>());
    }
  } catch (const std::exception&) {
    return StoredKeptWrites{};
  }
  return out;
}

std::string StoredKeptWrites::dump() const {
  vn::Json doc = vn::Json::object();
  for (const auto& [origin, ranges] : ranges_) {
    vn::Json list = vn::Json::array();
    for (const auto& [first, last] : ranges) list.push_back(vn::Json::array({first, last}));
    doc[origin] = std::move(list);
  }
  return vn::dump_json(doc);
}

bool StoredKeptWrites::has(const std::string& origin, uint64_t number) const {
  auto it = ranges_.find(origin);
  if (it == ranges_.end()) return false;
  return std::ranges::any_of(it->second, [&](const auto& r) { return r.first <= number && number <= r.second; });
}

void StoredKeptWrites::add(const std::string& origin, uint64_t number) {
  auto& ranges = ranges_[origin];
  // Mostly stored in order: the range it extends is the last one.
  auto at = std::ranges::find_if(ranges, [&](const auto& r) { return number <= r.second + 1; });
  if (at != ranges.end() && at->first <= number + 1) {
    at->first = std::min(at->first, number);
    at->second = std::max(at->second, number);
    // It may now touch the next one.
    if (auto next = at + 1; next != ranges.end() && next->first <= at->second + 1) {
      at->second = std::max(at->second, next->second);
      ranges.erase(next);
    }
    return;
  }
  ranges.insert(at, {number, number});
}

bool StoredKeptWrites::keep_only(const std::vector<std::string>& origins) {
  return std::erase_if(ranges_, [&](const auto& kv) { return std::ranges::find(origins, kv.first) == origins.end(); }) >
         0;
}

KeptWrites::KeptWrites(fs::path data_dir, std::function<void(std::function<void()>)>)
    : data_dir_(std::move(data_dir)) {
  // A key for this run's writes that no other run has: random, with the time and the process.
  std::random_device random;
  const uint64_t high = (uint64_t{random()} << 32) ^ static_cast<uint64_t>(::getpid());
  const uint64_t low = (uint64_t{random()} << 32) ^
                       static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  origin_ = fmt::format("{:016x}{:016x}", high, low);
}

std::shared_ptr<KeptWrites> KeptWrites::at(fs::path file, std::function<void(std::function<void()>)> post) {
  auto kept = std::make_shared<KeptWrites>(fs::path(), std::move(post));
  kept->fixed_ = std::move(file);
  return kept;
}

KeptWrites::~KeptWrites() {
  {
    std::lock_guard lock(mu_);
    // What could not be written is tried once more as the run ends.
    if (stale_ && anything_waits_locked()) {
      whole_ = true;
      wake_locked();
    }
    // The end waits a bounded time: no turn starts after it (one under way ends with its call).
    stop_by_ = std::chrono::steady_clock::now() + kKeptEndWait;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

std::optional<KeptPlace> KeptWrites::choose(std::unique_lock<std::mutex>& lock) {
  if (place_) return place_;
  if (fixed_) {
    place_ = KeptPlace{*fixed_, false};
    return place_;
  }
  // Folders are made and looked at: not under the lock that the window's thread takes.
  lock.unlock();
  auto place = kept_place(data_dir_);
  lock.lock();
  if (place_) return place_;
  if (!place) {
    if (!said_no_place_) std::fprintf(stderr, "what the store refuses: %s\n", fmt::format("{:#}", place.error()).c_str());
    said_no_place_ = true;
    place_error_ = place.error();
    return std::nullopt;
  }
  place_ = *place;
  place_error_.reset();
  return place_;
}

void KeptWrites::push_locked(Line line) {
  pending_bytes_ += line->size();
  pending_.push_back(std::move(line));
}

void KeptWrites::wake_locked() {
  if (queued_ == written_) busy_since_ = std::chrono::steady_clock::now();
  ++queued_;
  if (!thread_.joinable()) thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  cv_.notify_all();
}

bool KeptWrites::write_marker(const KeptPlace& place) {
  // The next start tells the user when the file it expects is gone (a folder emptied). Its name
  // alone says that one is expected; the text (where the file is) may find no room on a full
  // disk, and is written again with each later turn until it goes in.
  vn::Fd marker(::open(kept_marker(data_dir_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (marker && vn::write_all(marker.get(), place.file.native() + "\n") && ::fdatasync(marker.get()) == 0) {
    ::unlink(kept_marker_link(data_dir_).c_str());
    return true;
  }
  // No room for the text: the link says it, when its target is short enough to need none.
  const fs::path link = kept_marker_link(data_dir_);
  std::error_code ec;
  if (fs::read_symlink(link, ec) == place.file) return true;
  ::unlink(link.c_str());
  return ::symlink(place.file.c_str(), link.c_str()) == 0;
}

KeptWrites::TurnDone KeptWrites::write_turn(const Turn& turn) {
  TurnDone done;
  if (turn.remove) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (turn.place) ::unlink(turn.place->file.c_str());
    if (turn.unmark) remove_kept_marker(data_dir_);
    done.written = true;
    return done;
  }
  const KeptPlace& place = *turn.place;
  if (turn.whole) {
    const fs::path fresh = place.file.native() + ".new";
    auto fd = open_kept(fresh, O_TRUNC);
    vn::Status written = fd ? write_lines(fd->get(), turn.lines) : vn::Status(std::unexpected(fd.error()));
    if (written && ::fdatasync(fd->get()) != 0) written = vn::fail("{}", std::strerror(errno));
    if (written && ::rename(fresh.c_str(), place.file.c_str()) != 0) written = vn::fail("{}", std::strerror(errno));
    if (!written) {
      done.full = no_room(errno);
      // The old file stays as it was; it is written whole again at the next turn.
      ::unlink(fresh.c_str());
      done.why = fmt::format("write {}: {:#}", place.file.native(), written.error());
      return done;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd->release();
    // The place before filled: its file is whole here now.
    if (turn.drop) ::unlink(turn.drop->c_str());
  } else {
    if (fd_ < 0) {
      auto fd = open_kept(place.file, 0);
      if (!fd) {
        done.full = no_room(errno);
        done.why = fmt::format("open {}: {:#}", place.file.native(), fd.error());
        return done;
      }
      fd_ = fd->release();
    }
    vn::Status written = write_lines(fd_, turn.lines);
    // Kept only once synced: a failed sync may have lost what was written.
    if (written && ::fdatasync(fd_) != 0) written = vn::fail("sync: {}", std::strerror(errno));
    if (!written) {
      done.full = no_room(errno);
      // Perhaps part of a line went in: the next line must not follow it.
      done.why = fmt::format("write {}: {:#}", place.file.native(), written.error());
      return done;
    }
  }
  done.written = true;
  done.marked = !fixed_ && turn.mark && write_marker(place);
  return done;
}

void KeptWrites::run(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, stop, [&] { return queued_ != written_; });
    if (queued_ == written_) return;  // stopping, with everything written
    if (turn_hook_) {
      // As a slow disk or a busy machine would: the turn comes late, and what is queued meanwhile
      // goes with it.
      const std::function<void()> hook = turn_hook_;
      lock.unlock();
      hook();
      lock.lock();
    }
    // Stopping, and the end waited long enough: what is left is not written.
    if (stop.stop_requested() && stop_by_ && std::chrono::steady_clock::now() >= *stop_by_) return;
    const uint64_t target = queued_;
    Turn turn;
    if (!anything_waits_locked()) {
      // Nothing waits: the file goes, and the marker with it.
      turn.remove = true;
      turn.place = place_;
      turn.unmark = marker_made_;
      pending_.clear();
      pending_bytes_ = 0;
      whole_ = false;
      done_ = 0;
    } else if (auto place = choose(lock); !place) {
      stale_ = true;
      stale_why_ = place_error_ ? fmt::format("{:#}", *place_error_) : std::string("no place for it");
      pending_.clear();
      pending_bytes_ = 0;
      whole_ = true;
      turn_ended_locked(target);
      continue;
    } else {
      turn.place = place;
      // A file that lacks lines, or has grown well past what still waits in it, is written afresh.
      const size_t grown = file_bytes_ + pending_bytes_;
      if (whole_ || (grown > kCompactAbove && grown > 4 * live_bytes_)) {
        turn.whole = true;
        turn.lines.assign(write_lines_.begin(), write_lines_.end());
        for (const auto& [m, l] : record_lines_) turn.lines.push_back(l);
        for (const auto& [session, l] : answer_lines_) turn.lines.push_back(l);
        turn.drop = left_;
        whole_ = false;
        done_ = 0;
      } else {
        turn.lines = std::move(pending_);
      }
      pending_.clear();
      pending_bytes_ = 0;
      turn.mark = !marked_;
    }
    lock.unlock();
    size_t bytes = 0;
    for (const auto& l : turn.lines) bytes += l->size();
    const TurnDone done = write_turn(turn);
    lock.lock();
    if (turn.remove) {
      marked_ = false;
      marker_made_ = false;
      stale_ = false;
      file_bytes_ = 0;
    } else if (!done.written) {
      if (!stale_ || stale_why_ != done.why) std::fprintf(stderr, "what the store refuses: %s\n", done.why.c_str());
      stale_ = true;
      stale_why_ = done.why;
      whole_ = true;
      if (done.full && !fixed_ && turn.place && try_another_place_locked(lock, *turn.place)) {
        // Written whole there at once.
        ++queued_;
        turn_ended_locked(target);
        continue;
      }
    } else {
      stale_ = false;
      file_bytes_ = turn.whole ? bytes : file_bytes_ + bytes;
      marked_ = marked_ || done.marked;
      marker_made_ = marker_made_ || (turn.mark && !fixed_);
      if (turn.whole && turn.drop == left_) left_.reset();
    }
    turn_ended_locked(target);
  }
}

bool KeptWrites::try_another_place_locked(std::unique_lock<std::mutex>& lock, const KeptPlace& full) {
  // The folders are looked at again: the full one has no room now, another may.
  lock.unlock();
  auto next = kept_place(data_dir_);
  lock.lock();
  if (!next || next->file == full.file) return false;
  std::fprintf(stderr, "what the store refuses: %s is full; kept in %s from now on\n", full.file.c_str(),
               next->file.c_str());
  if (!left_) left_ = full.file;
  place_ = *next;
  place_error_.reset();
  // The marker names the new place; the file goes there whole.
  marked_ = false;
  whole_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return true;
}

void KeptWrites::turn_ended_locked(uint64_t target) {
  written_ = target;
  if (written_ == queued_)
    busy_since_.reset();
  else
    busy_since_ = std::chrono::steady_clock::now();
  written_cv_.notify_all();
  if (on_turn_) on_turn_();
}

std::optional<std::string> KeptWrites::unwritten() const {
  std::lock_guard lock(mu_);
  if (!anything_waits_locked()) return std::nullopt;
  if (stale_) return stale_why_;
  const auto now = std::chrono::steady_clock::now();
  if (busy_since_ && now - *busy_since_ >= kKeptSlowTurn) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *busy_since_).count();
    if (!place_) return fmt::format("no place for them was found in {} s: a disk does not answer", secs);
    return fmt::format("{} was not written in {} s: its disk does not answer", place_->file.native(), secs);
  }
  return std::nullopt;
}

void KeptWrites::key_write(view::UnsavedWrite& write) {
  if (write.kept_number != 0) return;
  std::lock_guard lock(mu_);
  write.kept_origin = origin_;
  write.kept_number = ++next_number_;
}

void KeptWrites::add_write(const view::UnsavedWrite& write) {
  auto line = std::make_shared<const std::string>(write_line(write));
  std::lock_guard lock(mu_);
  live_bytes_ += line->size();
  push_locked(line);
  write_lines_.push_back(std::move(line));
  wake_locked();
}

void KeptWrites::writes_done(size_t count) {
  if (count == 0) return;
  std::lock_guard lock(mu_);
  count = std::min(count, write_lines_.size());
  for (size_t i = 0; i < count; ++i) live_bytes_ -= write_lines_[i]->size();
  write_lines_.erase(write_lines_.begin(), write_lines_.begin() + static_cast<std::ptrdiff_t>(count));
  done_ += count;
  // Always said: a line queued after it, before the thread's turn, keeps the file, which must not
  // then hold these writes as waiting. The turn drops it with the file when nothing waits.
  vn::Json line = vn::Json::object();
  line["d"] = done_;
  push_locked(std::make_shared<const std::string>(vn::dump_json(line) + "\n"));
  wake_locked();
}

bool KeptWrites::keep_latest_locked(std::map<int64_t, Line>& lines, int64_t id, Line line) {
  Line& kept = lines[id];
  // The writer tries a refused body again every few seconds: the file holds it already.
  if (kept && *kept == *line) return false;
  if (kept) live_bytes_ -= kept->size();
  live_bytes_ += line->size();
  push_locked(line);
  kept = std::move(line);
  wake_locked();
  return true;
}

void KeptWrites::drop_latest_locked(std::map<int64_t, Line>& lines, int64_t id, const char* done_key) {
  auto it = lines.find(id);
  if (it == lines.end()) return;
  live_bytes_ -= it->second->size();
  lines.erase(it);
  // Always said, as writes_done does.
  vn::Json line = vn::Json::object();
  line[done_key] = id;
  push_locked(std::make_shared<const std::string>(vn::dump_json(line) + "\n"));
  wake_locked();
}

void KeptWrites::add_record(int64_t message, const vn::Json& body, int64_t session,
                            std::optional<std::pair<std::string, uint64_t>> key) {
  const std::string dumped = vn::dump_json(body);
  std::unique_lock lock(mu_);
  if (!key) {
    // The same body as the one kept keeps its key: the line is then the same, not written again.
    if (auto it = record_numbers_.find(message); it != record_numbers_.end() && !it->second.empty()) {
      const auto last = it->second.back();
      lock.unlock();
      auto line = record_line(message, dumped, session, last.first, last.second);
      lock.lock();
      if (auto kept = record_lines_.find(message); kept != record_lines_.end() && *kept->second == line) return;
    }
    key.emplace(origin_, ++next_number_);
  }
  lock.unlock();
  auto line = std::make_shared<const std::string>(record_line(message, dumped, session, key->first, key->second));
  lock.lock();
  if (keep_latest_locked(record_lines_, message, std::move(line))) record_numbers_[message].push_back(*key);
}

void KeptWrites::record_done(int64_t message) {
  std::lock_guard lock(mu_);
  record_numbers_.erase(message);
  drop_latest_locked(record_lines_, message, "rd");
}

std::vector<std::pair<std::string, uint64_t>> KeptWrites::record_keys(int64_t message) const {
  std::lock_guard lock(mu_);
  auto it = record_numbers_.find(message);
  if (it == record_numbers_.end()) return {};
  return it->second;
}

std::optional<std::pair<std::string, uint64_t>> KeptWrites::answer_key(int64_t session) const {
  std::lock_guard lock(mu_);
  auto it = answer_numbers_.find(session);
  if (it == answer_numbers_.end()) return std::nullopt;
  return it->second;
}

void KeptWrites::add_answer(int64_t session, const std::string& text) {
  std::lock_guard lock(mu_);
  // Every copy of one answer has one key: whichever a start finds last is stored, and only once.
  auto [key, added] = answer_numbers_.try_emplace(session, origin_, 0);
  if (added) key->second.second = ++next_number_;
  auto line = std::make_shared<const std::string>(answer_line(session, text, key->second.first, key->second.second));
  keep_latest_locked(answer_lines_, session, std::move(line));
}

void KeptWrites::answer_done(int64_t session) {
  std::lock_guard lock(mu_);
  answer_numbers_.erase(session);
  drop_latest_locked(answer_lines_, session, "ad");
}

void KeptWrites::flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_;
  written_cv_.wait(lock, [&] { return written_ >= target; });
}

bool KeptWrites::flush_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_;
  return written_cv_.wait_for(lock, limit, [&] { return written_ >= target; });
}

void KeptWrites::set_on_turn(std::function<void()> on_turn) {
  std::lock_guard lock(mu_);
  on_turn_ = std::move(on_turn);
}

void KeptWrites::set_turn_hook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  turn_hook_ = std::move(hook);
}

void KeptWrites::earlier_taken_in() {
  std::lock_guard lock(mu_);
  if (fixed_ || marked_ || anything_waits_locked() || queued_ != written_) return;
  remove_kept_marker(data_dir_);
}

vn::Result<KeptPlace> KeptWrites::where() const {
  std::lock_guard lock(mu_);
  if (place_) return *place_;
  if (fixed_) return KeptPlace{*fixed_, false};
  if (place_error_) return std::unexpected(*place_error_);
  return vn::fail("no place for it is chosen yet");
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
  return anything_waits_locked();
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
