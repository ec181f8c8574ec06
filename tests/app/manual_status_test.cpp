// The status set by hand, on virtual time: its file, its end, a restart, and the control socket's
// "set" request.

#include "app/manual_status.hpp"

#include <fstream>
#include <functional>
#include <sstream>

#include <boost/json.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "async/clock.hpp"
#include "small_file_system.hpp"
#include "temp_dir.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::app {
namespace {

namespace json = boost::json;
using domain::ManualStatus;
using domain::StatusWord;

constexpr std::int64_t EPOCH = 1'800'000'000;

class ManualStatusTest : public ::testing::Test {
 protected:
  std::int64_t now() const { return EPOCH + static_cast<std::int64_t>(loop_.now() - start_); }
  std::unique_ptr<ManualStatusKeeper> keeper() {
    auto made = std::make_unique<ManualStatusKeeper>(file_, [this] { return now(); });
    made->on_change([this](const std::optional<ManualStatus>& manual, bool ended) {
      changes_.emplace_back(manual, ended);
    });
    return made;
  }
  std::string file_text() const {
    std::ifstream in(file_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::VirtualLoop loop_;
  const double start_ = loop_.now();
  testing::TempDir dir_;
  std::filesystem::path file_ = dir_ / "manual-status.json";
  std::vector<std::pair<std::optional<ManualStatus>, bool>> changes_;
};

// Set for 30 min, kept in the file; a restart 10 min later finds it with the same end; it ends
// then at once, by its own timer, and the file goes.
TEST_F(ManualStatusTest, ItEndsAtItsMomentAcrossARestart) {
  {
    auto first = keeper();
    auto timer = loop_.spawn(first->run());
    EXPECT_EQ(first->set(ManualStatus{StatusWord::busy, "", now() + 1800}), std::nullopt);
    EXPECT_EQ(first->choice(), "busy-30m");
    EXPECT_EQ(json::parse(file_text()),
              json::parse(R"({"status": "busy", "text": null, "until": 1800001800,
                              "choice": "busy-30m"})"));
    loop_.advance(600.0);
    timer.cancel();
    loop_.run_ready();
  }
  changes_.clear();
  auto again = keeper();
  again->load();
  ASSERT_TRUE(again->current());
  EXPECT_EQ(*again->current(), (ManualStatus{StatusWord::busy, "", EPOCH + 1800}));
  EXPECT_EQ(again->choice(), "busy-30m");
  loop_.spawn(again->run());
  loop_.advance(1199.0);
  EXPECT_TRUE(changes_.empty());
  loop_.advance(1.0);
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0], (std::pair<std::optional<ManualStatus>, bool>{std::nullopt, true}));
  EXPECT_FALSE(again->current());
  EXPECT_EQ(again->choice(), "auto");
  EXPECT_FALSE(std::filesystem::exists(file_));

  // Set until changed, then changed back to automatic: no end of its own.
  EXPECT_EQ(again->set(ManualStatus{StatusWord::free, "", std::nullopt}), std::nullopt);
  loop_.advance(7 * 86400.0);
  EXPECT_TRUE(again->current());
  EXPECT_EQ(again->set(std::nullopt), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_EQ(changes_.back(), (std::pair<std::optional<ManualStatus>, bool>{std::nullopt, false}));
}

// A file whose end passed while the agent was stopped, or that is not one, is forgotten.
TEST_F(ManualStatusTest, AnEndedOrUnreadableFileIsForgotten) {
  const std::vector<std::string> texts = {
      R"({"status": "busy", "text": null, "until": 1799999000, "choice": "busy-30m"})", "not json",
      R"({"status": "upcoming"})"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::ofstream(file_) << text;
    auto read = keeper();
    read->load();
    EXPECT_FALSE(read->current());
    EXPECT_FALSE(std::filesystem::exists(file_));
  }
}

// What is not a small plain file of this user's is not read, and never holds the start: a pipe,
// a link, a folder, a huge file, a file with another name (a hard link, which may be the one an
// ended status was kept in, or anybody's).
TEST_F(ManualStatusTest, OnlyASmallPlainFileIsRead) {
  const auto good = std::string(R"({"status": "free", "text": null, "until": null})");
  std::ofstream(dir_ / "elsewhere.json") << good;
  const std::vector<std::function<void()>> makes = {
      [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); },
      [&] { std::filesystem::create_symlink(dir_ / "elsewhere.json", file_); },
      [&] { std::filesystem::create_directory(file_); },
      [&] { std::ofstream(file_) << good << std::string(100'000, ' '); },
      [&] { std::filesystem::create_hard_link(dir_ / "elsewhere.json", file_); },
  };
  for (std::size_t i = 0; i < makes.size(); ++i) {
    SCOPED_TRACE(i);
    makes[i]();
    auto read = keeper();
    read->load();  // returns at once, whatever is there
    EXPECT_FALSE(read->current());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file_)));
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "elsewhere.json"));  // a link's target stays
}

// The control socket's request: what can be set is set and answered; anything else is refused
// with its reason and changes nothing.
TEST_F(ManualStatusTest, TheSetRequestIsCheckedAndAnswered) {
  auto set = keeper();
  const auto ok = json::parse(set->answer(R"({"status": "busy", "text": "Back at 3", "until": )" +
                                          std::to_string(now() + 3600) + "}"));
  EXPECT_EQ(ok, json::parse(R"({"ok": true, "manual": {"status": "busy", "text": "Back at 3",
                                                      "until": 1800003600}})"));
  EXPECT_EQ(set->choice(), "");  // a text with an end is none of the tray's choices
  const auto before = set->current();
  struct Case {
    std::string argument;
    std::string why;  // a part of the error
  };
  const std::vector<Case> cases = {
      {"not json", "not JSON"},
      {"[1]", "not a JSON object"},
      {R"({"text": "x"})", "names no status"},
      {R"({"status": "upcoming"})", "busy, free or auto"},
      {R"({"status": "busy", "colour": "red"})", "unknown field \"colour\""},
      {R"({"status": "busy", "text": 3})", "text is not a string"},
      {R"({"status": "busy", "until": "15:00"})", "not a whole number"},
      {R"({"status": "busy", "until": 1700000000})", "already passed"},
      {R"({"status": "busy", "until": 1900000000})", "more than a week"},
      {R"({"status": "free", "text": "Lunch"})", "busy only"},
      {R"({"status": "busy", "text": "a\u001b[2Jb"})", "control character"},
      {R"({"status": "busy", "text": ")" + std::string(513, 'x') + "\"}", "more than the display"},
      {R"({"status": "auto", "until": 1800000100})", "neither a text nor an end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument.substr(0, 60));
    const auto answer = json::parse(set->answer(c.argument)).as_object();
    EXPECT_EQ(answer.at("ok"), false);
    EXPECT_NE(std::string(answer.at("error").as_string()).find(c.why), std::string::npos)
        << answer.at("error");
    EXPECT_EQ(set->current(), before);  // nothing was changed
  }
  EXPECT_EQ(json::parse(set->answer(R"({"status": "auto"})")),
            json::parse(R"({"ok": true, "manual": null})"));
  EXPECT_FALSE(set->current());
}

// Whatever is planted beside the file in the agent's folder, a change writes the file alone and
// never waits on a pipe: a link or a pipe where a temporary file might go, a link in place of the
// file itself.
TEST_F(ManualStatusTest, PlantedFilesNeverRedirectTheSave) {
  const auto notes = dir_ / "notes.txt";
  testing::write_file(notes, "my notes");
  ::chmod(notes.c_str(), 0644);
  auto beside = file_;
  beside += ".new";
  std::filesystem::create_symlink(notes, beside);
  ASSERT_EQ(::mkfifo((dir_ / "manual-status.json.tmp").c_str(), 0600), 0);
  std::filesystem::create_symlink(notes, file_);
  auto set = keeper();
  EXPECT_EQ(set->set(ManualStatus{StatusWord::busy, "Focus", std::nullopt}), std::nullopt);
  EXPECT_EQ(set->not_kept(), std::nullopt);
  EXPECT_EQ(testing::read_file(notes), "my notes");
  struct stat info {};
  ASSERT_EQ(::stat(notes.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_FALSE(std::filesystem::is_symlink(file_));
  EXPECT_EQ(json::parse(file_text()).at("text"), "Focus");
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::is_symlink(beside));  // left as it was, unused
}

// A change that cannot be written holds for this run and says why; the status it replaced never
// comes back at the next start. Full: the older file goes. Read-only: nothing can go, which the
// person is told.
TEST_F(ManualStatusTest, AChangeThatCannotBeKeptNeverBringsBackTheOldOne) {
  testing::SmallFileSystem small(dir_ / "small", 16384);
  if (!small.why_not().empty()) {
    GTEST_SKIP() << small.why_not();
  }
  file_ = dir_ / "small" / "manual-status.json";
  const ManualStatus before{StatusWord::busy, "Before", std::nullopt};
  {
    auto first = keeper();
    ASSERT_EQ(first->set(before), std::nullopt);
    ASSERT_EQ(first->not_kept(), std::nullopt);
    small.fill();
    EXPECT_EQ(first->set(ManualStatus{StatusWord::free, "", std::nullopt}), std::nullopt);
    EXPECT_EQ(first->current(), (ManualStatus{StatusWord::free, "", std::nullopt}));
    EXPECT_EQ(first->not_kept(), "No space left on device");
    small.fill();  // the older file's room, freed by its removal
    const auto answer = json::parse(first->answer(R"({"status": "busy"})")).as_object();
    EXPECT_EQ(answer.at("ok"), true);
    EXPECT_EQ(answer.at("not_kept"), "No space left on device");
  }
  auto again = keeper();
  again->load();
  EXPECT_FALSE(again->current());

  std::filesystem::remove(dir_ / "small" / "filler");
  ASSERT_EQ(again->set(before), std::nullopt);
  small.make_read_only();
  EXPECT_EQ(again->set(std::nullopt), std::nullopt);
  EXPECT_EQ(again->not_kept(), "Read-only file system");
}

// A folder whose entries cannot change (read-only to its user, here immutable): the file that is
// there is overwritten in place with "automatic", so the status ended is not read again, also when
// it was made read-only; a file with another name (a hard link planted there) is never written
// through, and the person is told that the change is not kept.
TEST_F(ManualStatusTest, AnEndedStatusStaysEndedInAFolderThatCannotChange) {
  const auto notes = dir_ / "notes.txt";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"as it was", [] {}},
      {"made read-only", [&] { ::chmod(file_.c_str(), 0400); }},
      {"a hard link to another file",
       [&] {
         testing::write_file(notes, "my notes");
         std::filesystem::remove(file_);
         std::filesystem::create_hard_link(notes, file_);
       }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    auto set = keeper();
    ASSERT_EQ(set->set(ManualStatus{StatusWord::busy, "Before", std::nullopt}), std::nullopt);
    make();
    const int folder = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    int flags = 0;
    if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags |= FS_IMMUTABLE_FL, ::ioctl(folder, FS_IOC_SETFLAGS, &flags) != 0)) {
      ::close(folder);
      GTEST_SKIP() << "this file system cannot make a folder immutable here";
    }
    {
      struct Mutable {
        int fd;
        int flags;
        ~Mutable() {
          flags &= ~FS_IMMUTABLE_FL;
          ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
          ::close(fd);
        }
      } restore{folder, flags};
      EXPECT_EQ(set->set(std::nullopt), std::nullopt);
      auto again = keeper();
      again->load();
      EXPECT_FALSE(again->current());
      if (what == "a hard link to another file") {
        EXPECT_NE(set->not_kept(), std::nullopt);
        EXPECT_EQ(testing::read_file(notes), "my notes");
      } else {
        EXPECT_EQ(set->not_kept(), std::nullopt);
      }
    }
    std::filesystem::remove(file_);
  }
}

// The status already in force, chosen again (a burst of clicks on one choice), changes nothing:
// no write, no change told.
TEST_F(ManualStatusTest, TheStatusInForceChosenAgainChangesNothing) {
  auto set = keeper();
  const ManualStatus busy{StatusWord::busy, "", now() + 1800};
  ASSERT_EQ(set->set(busy), std::nullopt);
  ASSERT_EQ(changes_.size(), 1u);
  std::filesystem::remove(file_);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(set->set(busy), std::nullopt);
  }
  EXPECT_EQ(changes_.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file_));  // not written again
  EXPECT_EQ(set->set(std::nullopt), std::nullopt);
  EXPECT_EQ(set->set(std::nullopt), std::nullopt);
  EXPECT_EQ(changes_.size(), 2u);
}

// The end is a moment of the wall clock: when the clock jumps past it, the status ends at once
// when the jump is told, and within a minute when it is not; a jump back holds it to its moment.
TEST_F(ManualStatusTest, ATimedStatusEndsAtItsWallClockMomentWhenTheClockJumps) {
  std::int64_t jump = 0;
  auto set = std::make_unique<ManualStatusKeeper>(file_, [&] { return now() + jump; });
  set->on_change([this](const std::optional<ManualStatus>& manual, bool ended) {
    changes_.emplace_back(manual, ended);
  });
  loop_.spawn(set->run());
  ASSERT_EQ(set->set(ManualStatus{StatusWord::busy, "Jump", now() + 600}), std::nullopt);
  loop_.advance(10.0);
  jump = 3600;  // an hour ahead: the end has passed
  set->clock_changed();
  loop_.run_ready();
  EXPECT_FALSE(set->current());
  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_TRUE(changes_.back().second);

  jump = 0;
  ASSERT_EQ(set->set(ManualStatus{StatusWord::busy, "Untold", now() + 600}), std::nullopt);
  loop_.run_ready();
  jump = 3600;  // nobody says so (a system that cannot tell)
  loop_.advance(59.0);
  EXPECT_TRUE(set->current());
  loop_.advance(1.0);
  EXPECT_FALSE(set->current());

  jump = 0;
  ASSERT_EQ(set->set(ManualStatus{StatusWord::busy, "Back", now() + 600}), std::nullopt);
  loop_.run_ready();
  jump = -3600;  // an hour back: the end is further away, and still comes at its moment
  set->clock_changed();
  loop_.advance(600.0);
  EXPECT_TRUE(set->current());
  jump = 0;  // put right again
  set->clock_changed();
  loop_.run_ready();
  EXPECT_FALSE(set->current());
}

TEST(ManualChoices, WhichOfTheTraysChoicesAStatusIs) {
  struct Case {
    std::optional<ManualStatus> manual;
    std::int64_t for_s;
    std::string_view choice;
  };
  const Case cases[] = {
      {std::nullopt, 0, "auto"},
      {ManualStatus{StatusWord::busy, "", std::nullopt}, 0, "busy"},
      {ManualStatus{StatusWord::busy, "", 1}, 1800, "busy-30m"},
      {ManualStatus{StatusWord::busy, "", 1}, 1795, "busy-30m"},  // asked a moment before
      {ManualStatus{StatusWord::busy, "", 1}, 3600, "busy-1h"},
      {ManualStatus{StatusWord::busy, "", 1}, 2000, ""},
      {ManualStatus{StatusWord::busy, "Focus", std::nullopt}, 0, "busy-text"},
      {ManualStatus{StatusWord::free, "", 1}, 1800, "free-30m"},
      {ManualStatus{StatusWord::free, "", std::nullopt}, 0, "free"},
      {ManualStatus{StatusWord::free, "", 1}, 3600, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choice_of(c.manual, c.for_s), c.choice) << c.for_s;
  }
}

}  // namespace
}  // namespace quavir_agent::app
