/*
 * Checks how media nodes and open video devices are turned into an answer to whether the
 * microphone or the camera is in use, and by which application. The node tests pass hand-built
 * MediaNode values to classify() and to a MediaGraph, which keeps nodes by id and answers from
 * those it holds at that moment. The process tests lay out a fake /dev and /proc in a temporary
 * folder and ask find_video_users() who holds a device open. The last test drives ScanSchedule
 * with made-up times, so no real clock is involved.
 */
#include "detection/linux/media_graph.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "detection/linux/video_users.hpp"
#include "temp_dir.hpp"
#include "virtual_loop.hpp"

namespace quavir_agent::detection {
namespace {

namespace fs = std::filesystem;

MediaNode node(std::string media_class, bool running = true) {
  MediaNode n;
  n.media_class = std::move(media_class);
  n.running = running;
  return n;
}

// Takes the node by value and returns the changed copy, so a flag can be set inside the table of
// cases. The flag is chosen by a pointer to member.
MediaNode with(MediaNode n, bool MediaNode::*flag) {
  n.*flag = true;
  return n;
}

TEST(MediaNodes, WhatARunningNodeMeans) {
  const std::pair<MediaNode, NodeUse> cases[] = {
      {node("Stream/Input/Audio"), NodeUse::microphone},
      {node("Stream/Input/Audio", false), NodeUse::none},  // suspended or idle
      {with(node("Stream/Input/Audio"), &MediaNode::monitor), NodeUse::none},
      {with(node("Stream/Input/Audio"), &MediaNode::capture_sink), NodeUse::none},
      {with(node("Stream/Input/Audio"), &MediaNode::is_virtual), NodeUse::none},
      {node("Audio/Source"), NodeUse::none},  // the device itself, not a client
      {node("Stream/Output/Audio"), NodeUse::none},
      {node("Stream/Input/Video"), NodeUse::camera_stream},
      {node("Stream/Input/Video", false), NodeUse::none},
      {node("Video/Source"), NodeUse::camera_device},
      {node("Video/Source", false), NodeUse::none},
      {node(""), NodeUse::none},
  };
  for (const auto& [n, use] : cases) {
    EXPECT_EQ(classify(n), use) << n.media_class << " running=" << n.running;
  }
  // Just "true" and "1" count as true here; a null pointer, as for a property that is absent,
  // reads as false.
  EXPECT_TRUE(property_is_true("true"));
  EXPECT_TRUE(property_is_true("1"));
  EXPECT_FALSE(property_is_true("false"));
  EXPECT_FALSE(property_is_true("0"));
  EXPECT_FALSE(property_is_true("yes"));
  EXPECT_FALSE(property_is_true(nullptr));
}

TEST(MediaGraph, ReusedIdsAndALostDaemon) {
  MediaGraph graph;
  graph.update(40, node("Stream/Input/Audio"));
  EXPECT_TRUE(graph.microphone_in_use());
  graph.update(40, node("Stream/Input/Audio", false));  // paused
  EXPECT_FALSE(graph.microphone_in_use());
  graph.update(40, node("Stream/Input/Audio"));
  graph.remove(40);
  // Nothing of the removed recording may stick to the id, or this playback stream would read as a
  // microphone in use.
  graph.update(40, node("Stream/Output/Audio"));  // the id, given to another node
  EXPECT_FALSE(graph.microphone_in_use());
  graph.update(41, node("Stream/Input/Audio"));
  graph.update(42, node("Stream/Input/Video"));
  EXPECT_TRUE(graph.microphone_in_use());
  EXPECT_TRUE(graph.camera_in_use());
  // Clearing forgets the nodes at once, without a remove() for each id.
  graph.clear();
  EXPECT_FALSE(graph.microphone_in_use());
  EXPECT_FALSE(graph.camera_in_use());
}

TEST(MediaGraph, IgnoredApplicationsDoNotCount) {
  MediaGraph graph({"krisp", "NoiseTorch"});
  auto filter = node("Stream/Input/Audio");
  filter.application_name = "Krisp";
  graph.update(1, filter);
  auto torch = node("Stream/Input/Audio");
  // The program is compared by the last part of its path and without regard to case, so this
  // matches "NoiseTorch".
  torch.application_binary = "/opt/bin/noisetorch";
  graph.update(2, torch);
  EXPECT_FALSE(graph.microphone_in_use());
  auto call = node("Stream/Input/Audio");
  call.application_name = "Firefox";
  call.application_binary = "firefox-esr";
  graph.update(3, call);
  EXPECT_TRUE(graph.microphone_in_use());

  // A camera that runs only for an ignored application's stream does not count; one that runs
  // with no stream to explain it does, and so does any stream that is not ignored.
  graph.clear();
  auto ignored_stream = node("Stream/Input/Video");
  ignored_stream.application_name = "krisp";
  graph.update(10, node("Video/Source"));
  graph.update(11, ignored_stream);
  EXPECT_FALSE(graph.camera_in_use());
  // With the ignored stream gone, nothing explains why the device node is running, so the camera
  // counts again.
  graph.remove(11);
  EXPECT_TRUE(graph.camera_in_use());
  graph.update(11, ignored_stream);
  // This stream names no application, so it cannot match the ignore list.
  graph.update(12, node("Stream/Input/Video"));
  EXPECT_TRUE(graph.camera_in_use());
}

TEST(MediaGraph, ApplicationsInUseByNameElseProgramEachOnce) {
  MediaGraph graph({"krisp"});
  auto call = node("Stream/Input/Audio");
  call.application_name = "Firefox";
  graph.update(1, call);
  auto call_video = node("Stream/Input/Video");
  call_video.application_name = "Firefox";
  graph.update(2, call_video);
  auto camera_app = node("Stream/Input/Video");
  camera_app.application_binary = "cheese";
  graph.update(3, camera_app);
  auto filter = node("Stream/Input/Audio");
  filter.application_name = "Krisp";
  graph.update(4, filter);
  auto paused = node("Stream/Input/Audio", false);
  paused.application_name = "Zoom";
  graph.update(5, paused);
  auto player = node("Stream/Output/Audio");
  player.application_name = "Music";
  graph.update(6, player);
  graph.update(7, node("Video/Source"));
  graph.update(8, node("Stream/Input/Audio"));  // says nothing of itself
  // Eight nodes give two names: 1 and 2 are both Firefox, and 3 has no name and falls back to its
  // program. The others add nothing: 4 is ignored, 5 is paused, 6 is playback, 7 is the device and
  // 8 has neither name nor program.
  EXPECT_EQ(graph.applications(), (std::vector<std::string>{"Firefox", "cheese"}));
  graph.clear();
  EXPECT_TRUE(graph.applications().empty());
}

TEST(IgnoredApplications, NamesAndProgramsWithoutRegardToCase) {
  const IgnoredApplications ignored{"krisp", "NoiseTorch"};
  EXPECT_TRUE(is_ignored(ignored, "KRISP", ""));
  EXPECT_TRUE(is_ignored(ignored, "", "/usr/bin/noisetorch"));
  EXPECT_TRUE(is_ignored(ignored, "", "noisetorch"));
  // The match is on the whole name, so "krisp-helper" is not "krisp", and a folder called krisp in
  // the path does not count either.
  EXPECT_FALSE(is_ignored(ignored, "krisp-helper", "/usr/bin/krisp/zoom"));
  EXPECT_FALSE(is_ignored(ignored, "", ""));
  EXPECT_FALSE(is_ignored({}, "krisp", "krisp"));
}

class VideoUsersTest : public ::testing::Test {
 protected:
  // A process of the fake tree with the given open files.
  void process(int pid, const std::string& name, const std::vector<fs::path>& open_files) {
    const auto folder = proc() / std::to_string(pid);
    fs::create_directories(folder / "fd");
    testing::write_file(folder / "comm", name + "\n");
    // The link's target need not exist, since a symbolic link can be created and read without it.
    fs::create_symlink("/usr/bin/" + name, folder / "exe");
    // Numbering starts at 3, after the three standard streams, so the second file in the list
    // becomes descriptor 4.
    int fd = 3;
    for (const auto& file : open_files) {
      fs::create_symlink(file, folder / "fd" / std::to_string(fd++));
    }
  }
  fs::path proc() const { return dir_ / "proc"; }
  fs::path dev() const { return dir_ / "dev"; }

  testing::TempDir dir_;
};

TEST_F(VideoUsersTest, DeviceNodesAreTheNumberedVideoOnes) {
  fs::create_directories(dev());
  // These are plain files, so the choice rests on the name: "video" followed by digits.
  for (const char* name : {"video0", "video12", "videoX", "video", "vide0", "media0"}) {
    testing::write_file(dev() / name, "");
  }
  EXPECT_EQ(video_devices(dev()), (std::vector<fs::path>{dev() / "video0", dev() / "video12"}));
  EXPECT_TRUE(video_devices(dir_ / "missing").empty());
}

TEST_F(VideoUsersTest, ProcessesOfTheUserThatHoldADeviceOpen) {
  const std::vector<fs::path> devices{dev() / "video0", dev() / "video1"};
  // Entries of /proc that are not process numbers must be passed over.
  fs::create_directories(proc() / "self");
  fs::create_directories(proc() / "sys");
  process(100, "zoom", {"/dev/null", dev() / "video0"});
  process(101, "bash", {"/dev/pts/0"});
  process(102, "quavir-agent", {dev() / "video1"});  // this very process
  process(103, "krisp", {dev() / "video0"});         // ignored
  process(104, "cheese", {dev() / "video1"});
  fs::permissions(proc() / "104" / "fd", fs::perms::none);  // cannot be read by others; root can
  process(105, "other-user", {dev() / "video0"});
  // Giving a folder to another user needs root, so the test stops here when run without it. Root
  // is also what lets the scan read the closed fd folder of 104.
  ASSERT_EQ(::chown((proc() / "105").c_str(), 65534, 65534), 0);

  const auto users = find_video_users(proc(), devices, ::getuid(), 102, {"krisp"});
  // Left out are 101, which holds no video device, 102, passed as the process to skip, 103, which
  // is ignored, and 105, which belongs to another user.
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].name, "zoom");
  EXPECT_EQ(users[0].pid, 100);
  EXPECT_EQ(users[0].program, "/usr/bin/zoom");
  EXPECT_EQ(users[1].name, "cheese");

  // Descriptor 4 is the link to video0; /dev/null stays open as 3. That leaves cheese alone.
  fs::remove(proc() / "100" / "fd" / "4");  // zoom let go
  EXPECT_EQ(find_video_users(proc(), devices, ::getuid(), 102, {"krisp"}).size(), 1u);
  // With no devices to look for, nobody can be a user of one.
  EXPECT_TRUE(find_video_users(proc(), {}, ::getuid(), 102, {}).empty());
}

TEST(ScanSchedule, QuietForASecondButNeverLaterThanThree) {
  using testing::time_at;
  ScanSchedule schedule;
  EXPECT_EQ(schedule.due(), std::nullopt);
  schedule.activity(time_at(10.0));
  EXPECT_EQ(schedule.due(), time_at(11.0));
  schedule.activity(time_at(10.5));
  EXPECT_EQ(schedule.due(), time_at(11.5));
  // Activity every half second up to 15.5 would push a one-second quiet time to 16.5. The limit of
  // three seconds after the first activity, at 10.0, holds it at 13.0.
  for (double t = 11.0; t < 16.0; t += 0.5) {
    schedule.activity(time_at(t));
  }
  EXPECT_EQ(schedule.due(), time_at(13.0));
  schedule.scanned();
  EXPECT_EQ(schedule.due(), std::nullopt);
  // The scan also forgot the first activity at 10.0; otherwise the limit would still be 13.0 and
  // not 21.0.
  schedule.activity(time_at(20.0));
  EXPECT_EQ(schedule.due(), time_at(21.0));
}

}  // namespace
}  // namespace quavir_agent::detection
