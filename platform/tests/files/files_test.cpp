#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/hash.hpp"
#include "platform/linux/internal.hpp"
#include "platform/tests/test_support.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::platform {
namespace {

using testing::bytes_of;
using testing::read_plain;
using testing::TempDir;
using testing::write_plain;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    write_plain(dir / "ten", "0123456789");
    ::symlink((dir / "ten").c_str(), (dir / "link").c_str());
    ::mkdir((dir / "folder").c_str(), 0700);
    ::mkfifo((dir / "fifo").c_str(), 0600);
  }
  TempDir dir;
};

// A folder is held only where no link stands anywhere on its path, the
// kernel's way (openat2) and the walk's that stands in where openat2 is not
// there alike; what is held is that very folder, and an entry of it is held
// the same way.
TEST_F(Files, AFolderIsHeldOnlyWhereNoLinkStandsOnItsPath) {
  const std::string real = dir / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((real + "/inner").c_str(), 0700), 0);
  write_plain(real + "/file", "x");
  ASSERT_EQ(::symlink(real.c_str(), (dir / "to-real").c_str()), 0);
  ASSERT_EQ(::symlink((real + "/inner").c_str(), (real + "/inner-link").c_str()), 0);
  const struct {
    std::string path;
    std::optional<PlatformErrc> refused;
  } cases[] = {
      {real + "/inner", std::nullopt},
      {real + "/./inner/", std::nullopt},
      {real + "/inner/..", std::nullopt},
      {dir / "to-real/inner", PlatformErrc::is_link},
      {real + "/inner-link", PlatformErrc::is_link},
      {real + "/file", PlatformErrc::not_directory},
      {real + "/file/inner", PlatformErrc::not_directory},
      {real + "/missing", PlatformErrc::not_found},
      {"relative/inner", PlatformErrc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto held = hold_folder(c.path);
    auto walked = linux_impl::open_folder_walking(c.path);
    if (c.refused) {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().code, *c.refused);
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().code, *c.refused);
      continue;
    }
    ASSERT_TRUE(held) << held.error().sentence();
    ASSERT_TRUE(walked) << walked.error().sentence();
    struct stat a {}, b {}, want {};
    ASSERT_EQ(::fstat(held->fd(), &a), 0);
    ASSERT_EQ(::fstat(walked->get(), &b), 0);
    ASSERT_EQ(::stat(c.path.c_str(), &want), 0);
    EXPECT_EQ(std::tuple(a.st_dev, a.st_ino), std::tuple(want.st_dev, want.st_ino));
    EXPECT_EQ(std::tuple(b.st_dev, b.st_ino), std::tuple(want.st_dev, want.st_ino));
    EXPECT_EQ(held->owner_uid(), want.st_uid);
    EXPECT_EQ(held->mode(), want.st_mode & 07777);
    EXPECT_TRUE(held->still_at_its_path().value());
  }
  auto parent = hold_folder(real);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->where().value(), canonical_path(real).value());
  EXPECT_TRUE(hold_folder_in(*parent, "inner"));
  EXPECT_EQ(hold_folder_in(*parent, "inner-link").error().code, PlatformErrc::is_link);
  EXPECT_EQ(hold_folder_in(*parent, "file").error().code, PlatformErrc::not_directory);
  EXPECT_EQ(hold_folder_in(*parent, "a/b").error().code, PlatformErrc::invalid_argument);
  EXPECT_EQ(hold_folder_in(*parent, "..").value().path(), dir.path());
}

TEST_F(Files, BoundedReadRefusesLinksOtherKindsAndOversizedFiles) {
  struct Case {
    const char* name;
    std::size_t max;
    Links links;
    PlatformErrc expected;  // os_error here means success
  };
  const Case cases[] = {
      {"ten", 10, Links::refuse, PlatformErrc::os_error},
      {"ten", 100, Links::refuse, PlatformErrc::os_error},
      {"ten", 9, Links::refuse, PlatformErrc::too_large},
      {"link", 10, Links::refuse, PlatformErrc::is_link},
      {"link", 10, Links::follow, PlatformErrc::os_error},
      {"folder", 10, Links::refuse, PlatformErrc::not_regular_file},
      {"fifo", 10, Links::refuse, PlatformErrc::not_regular_file},
      {"missing", 10, Links::refuse, PlatformErrc::not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_file(dir / c.name, c.max, c.links);
    if (c.expected == PlatformErrc::os_error) {
      ASSERT_TRUE(got.has_value()) << got.error().sentence();
      EXPECT_EQ(std::string(got->begin(), got->end()), "0123456789");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, c.expected);
    }
  }
}

// A read into a buffer kept between reads has every outcome of the whole
// read, holds nothing but the file (or nothing at all on failure), and
// reads into the room it has without taking new room from the heap; so
// does a read into bytes that grow without being zeroed, whose room holds
// an earlier content that must not show through.
template <class Buffer, class Folder>
void expect_reads_into_kept_room(const Folder& dir) {
  struct Case {
    const char* name;
    std::size_t max;
    Links links;
  };
  const Case cases[] = {
      {"ten", 10, Links::refuse},   {"ten", 100, Links::refuse},   {"ten", 9, Links::refuse},
      {"empty", 10, Links::refuse}, {"link", 10, Links::refuse},   {"link", 10, Links::follow},
      {"folder", 10, Links::refuse}, {"fifo", 10, Links::refuse}, {"missing", 10, Links::refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at most " + std::to_string(c.max));
    const auto whole = read_file(dir / c.name, c.max, c.links);
    Buffer kept(4096, 0xAB);  // an earlier, longer content
    const std::uint8_t* const room = kept.data();
    FileReadStep step{};
    FileReadStep whole_step{};
    (void)read_file(dir / c.name, c.max, c.links, &whole_step);
    const auto into = read_file_into(dir / c.name, c.max, kept, c.links, &step);
    ASSERT_EQ(into.has_value(), whole.has_value());
    EXPECT_EQ(step, whole_step);
    if (whole) {
      EXPECT_TRUE(std::ranges::equal(kept, *whole));
    } else {
      EXPECT_EQ(into.error().code, whole.error().code);
      EXPECT_EQ(into.error().sentence(), whole.error().sentence());
      EXPECT_TRUE(kept.empty());
    }
    EXPECT_EQ(kept.data(), room);
    EXPECT_GE(kept.capacity(), 4096u);
  }
  // Past the bound while reading, not only by the size: refused, emptied.
  Buffer kept(64, 0xAB);
  auto got = read_file_into("/proc/self/status", 16, kept);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, PlatformErrc::too_large);
  EXPECT_TRUE(kept.empty());
  // A file longer than the room is read whole, and holds what the whole
  // read holds (this file's text stays the same between two reads).
  ASSERT_TRUE(read_file_into("/proc/self/status", 1 << 20, kept));
  EXPECT_GT(kept.size(), 64u);
  const auto ten = read_file(dir / "ten", 10);
  ASSERT_TRUE(read_file_into(dir / "ten", 10, kept));
  ASSERT_TRUE(ten);
  EXPECT_TRUE(std::ranges::equal(kept, *ten));
}

TEST_F(Files, ReadIntoAKeptBufferHasTheWholeReadsOutcomesInItsOwnRoom) {
  write_plain(dir / "empty", "");
  {
    SCOPED_TRACE("bytes");
    expect_reads_into_kept_room<Bytes>(dir);
  }
  {
    SCOPED_TRACE("bytes that grow unzeroed");
    expect_reads_into_kept_room<RoomBytes>(dir);
  }
}


// Room of a page or more that a file is read into starts at a page
// boundary, as the page cache's pages do, however it was made: reserved
// ahead (the service's rooms for the largest vault), grown by the read
// itself, or grown again past what it had. The bulk copy into room 16
// bytes past a boundary, where the C library puts it, is several times
// slower on some processors. Room under a page is the C library's own.
TEST_F(Files, AFileIsReadIntoRoomThatStartsAtAPageBoundary) {
  const std::string large(200 * 1024, 'x');
  write_plain(dir / "large", large);
  const auto at_page = [](const RoomBytes& room) { return reinterpret_cast<std::uintptr_t>(room.data()) % 4096; };
  struct Case {
    const char* name;
    std::size_t reserved;  // before the read; 0: none
    const char* file;
  };
  const Case cases[] = {
      {"reserved for the largest vault", std::size_t{12} << 20, "large"},
      {"reserved one page", 4096, "ten"},
      {"grown by the read", 0, "large"},
      {"grown past a page it had", 4096, "large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoomBytes room;
    if (c.reserved != 0) room.reserve(c.reserved);
    ASSERT_TRUE(read_file_into(dir / c.file, std::size_t{16} << 20, room));
    EXPECT_EQ(at_page(room), 0u);
    const auto whole = read_file(dir / c.file, std::size_t{16} << 20);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(std::ranges::equal(room, *whole));
  }
}
// A room grown for more keeps what it held, and one filled holds exactly the
// bytes given, in room for at least what was asked: each at a page boundary
// once it is a page or more, and a room that already has the room asked for
// is filled where it is.
TEST_F(Files, ARoomIsGrownKeepingWhatItHoldsAndFilledWithWhatItIsGiven) {
  std::vector<std::uint8_t> bytes(300 * 1024);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const auto at_page = [](const RoomBytes& room) { return reinterpret_cast<std::uintptr_t>(room.data()) % 4096; };
  RoomBytes room;
  fill_room(room, std::span(bytes).first(100));
  EXPECT_TRUE(std::ranges::equal(room, std::span(bytes).first(100)));
  reserve_room(room, std::size_t{12} << 20);
  EXPECT_GE(room.capacity(), std::size_t{12} << 20);
  EXPECT_EQ(at_page(room), 0u);
  EXPECT_TRUE(std::ranges::equal(room, std::span(bytes).first(100))) << "what it held went";
  const auto* where = room.data();
  fill_room(room, bytes, std::size_t{12} << 20);
  EXPECT_EQ(room.data(), where) << "a room big enough was made anew";
  EXPECT_TRUE(std::ranges::equal(room, bytes));
  RoomBytes fresh;
  fill_room(fresh, bytes, std::size_t{1} << 20);
  EXPECT_GE(fresh.capacity(), std::size_t{1} << 20);
  EXPECT_EQ(at_page(fresh), 0u);
  EXPECT_TRUE(std::ranges::equal(fresh, bytes));
  fill_room(fresh, {});
  EXPECT_TRUE(fresh.empty());
}

TEST_F(Files, BoundIsCheckedDuringTheReadNotOnlyFromTheSize) {
  // A /proc file reports size 0 but holds more: the read itself must stop.
  auto got = read_file("/proc/self/status", 16);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, PlatformErrc::too_large);
  auto whole = read_secret_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.has_value());
  EXPECT_GT(whole->size(), 16u);
}

TEST_F(Files, Sha256MatchesThePublishedVectors) {
  // FIPS 180-2 examples.
  write_plain(dir / "abc", "abc");
  write_plain(dir / "empty", "");
  write_plain(dir / "two-block", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(crypto::to_hex(*file_sha256(dir / "abc", 3)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::to_hex(*file_sha256(dir / "empty", 0)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::to_hex(*file_sha256(dir / "two-block", 1000)),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million 'a': several streamed pieces.
  write_plain(dir / "million", std::string(1000000, 'a'));
  EXPECT_EQ(crypto::to_hex(*file_sha256(dir / "million", 1000000)),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(file_sha256(dir / "million", 999999).error().code, PlatformErrc::too_large);
  EXPECT_EQ(file_sha256(dir / "link", 100).error().code, PlatformErrc::is_link);
}

TEST_F(Files, DigestOfASettledFileIsRememberedAndItsBoundStillHolds) {
  // A system program last changed long ago: hashed once, then remembered.
  const std::string settled = "/usr/bin/env";
  auto content = read_file(settled, 1 << 24);
  ASSERT_TRUE(content.has_value());
  const auto first = file_sha256(settled, 1 << 24);
  const auto computed = linux_impl::file_digests_computed();
  const auto again = file_sha256(settled, 1 << 24);
  ASSERT_TRUE(first.has_value() && again.has_value());
  EXPECT_EQ(linux_impl::file_digests_computed(), computed);
  EXPECT_EQ(*again, crypto::sha256(*content));
  EXPECT_EQ(*again, *first);
  // A remembered digest is no way around the size bound.
  EXPECT_EQ(file_sha256(settled, content->size() - 1).error().code, PlatformErrc::too_large);
}

TEST_F(Files, AFileRewrittenRightAfterHashingIsHashedAfresh) {
  // The rewrite may fall in the same clock tick, leaving every timestamp as
  // it was: a file this fresh must never be answered from memory.
  for (const char* content : {"aaaaaaaa", "bbbbbbbb", "cccccccc"}) {
    write_plain(dir / "fresh", content);
    const auto before = linux_impl::file_digests_computed();
    EXPECT_EQ(*file_sha256(dir / "fresh", 100), crypto::sha256(bytes_of(content))) << content;
    EXPECT_EQ(linux_impl::file_digests_computed(), before + 1);
  }
}

TEST_F(Files, AProgramFileIsHashedThroughItsDescriptorByTheSameRules) {
  // Settled: hashed once, then remembered, and the bound still holds.
  const std::string settled = "/usr/bin/env";
  auto content = read_file(settled, 1 << 24);
  ASSERT_TRUE(content.has_value());
  auto program = open_program_file(settled);
  ASSERT_TRUE(program.has_value());
  ASSERT_TRUE(program->sha256(1 << 24).has_value());
  const auto computed = linux_impl::file_digests_computed();
  EXPECT_EQ(*open_program_file(settled)->sha256(1 << 24), crypto::sha256(*content));
  EXPECT_EQ(linux_impl::file_digests_computed(), computed);
  EXPECT_EQ(program->sha256(content->size() - 1).error().code, PlatformErrc::too_large);
  // Fresh: each content is read and hashed anew.
  for (const char* text : {"aaaaaaaa", "bbbbbbbb"}) {
    write_plain(dir / "fresh-program", text);
    auto fresh = open_program_file(dir / "fresh-program");
    ASSERT_TRUE(fresh.has_value());
    const auto before = linux_impl::file_digests_computed();
    EXPECT_EQ(*fresh->sha256(100), crypto::sha256(bytes_of(text))) << text;
    EXPECT_EQ(linux_impl::file_digests_computed(), before + 1);
    EXPECT_EQ(fresh->sha256(7).error().code, PlatformErrc::too_large);
  }
}

TEST_F(Files, CreateOnceNeverReplacesAndNeverFollowsALink) {
  const auto first = bytes_of("first");
  ASSERT_TRUE(create_file_once(dir / "new", first, 0600).has_value());
  EXPECT_EQ(read_plain(dir / "new"), "first");
  EXPECT_EQ(file_status(dir / "new")->mode, 0600u);

  auto again = create_file_once(dir / "new", bytes_of("second"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, PlatformErrc::already_exists);
  EXPECT_EQ(read_plain(dir / "new"), "first");

  // A dangling link must not be turned into a file at its target.
  ::symlink((dir / "elsewhere").c_str(), (dir / "dangling").c_str());
  EXPECT_EQ(create_file_once(dir / "dangling", first).error().code, PlatformErrc::already_exists);
  EXPECT_EQ(file_status(dir / "elsewhere").error().code, PlatformErrc::not_found);
}

TEST_F(Files, WholeCreationAppearsCompleteOrNotAtAllAndNeverReplaces) {
  // Two processes creating one name: one wins, the other is told it exists,
  // and a reader never sees the file part-written.
  const std::string target = dir / "backup";
  const std::string a(512 << 10, 'A');
  const std::string b(512 << 10, 'B');
  auto creator = [&](const std::string& text) {
    return testing::fork_child([&] {
      auto made = create_file_whole(target, bytes_of(text), 0600);
      if (made) return 0;
      return made.error().code == PlatformErrc::already_exists ? 2 : 1;
    });
  };
  const pid_t first = creator(a);
  const pid_t second = creator(b);
  for (int i = 0; i < 200; ++i) {
    auto seen = read_file(target, 1 << 20);
    if (!seen) {
      ASSERT_EQ(seen.error().code, PlatformErrc::not_found);
      continue;
    }
    const std::string text(seen->begin(), seen->end());
    ASSERT_TRUE(text == a || text == b) << text.size() << " bytes, not one whole write";
  }
  const int x = testing::wait_child(first);
  const int y = testing::wait_child(second);
  EXPECT_EQ(x + y, 2) << x << " " << y;  // one created, one found it there
  EXPECT_EQ(file_status(target)->mode, 0600u);
  auto entries = list_directory(dir.path());
  ASSERT_TRUE(entries.has_value());
  for (const auto& entry : *entries)
    EXPECT_TRUE(entry.name == "backup" || entry.name == "ten" || entry.name == "folder" || entry.name == "fifo")
        << "left behind: " << entry.name;

  // A link of the name, dangling or not, is never written through.
  ::symlink((dir / "elsewhere").c_str(), (dir / "dangling").c_str());
  EXPECT_EQ(create_file_whole(dir / "dangling", bytes_of("x")).error().code, PlatformErrc::already_exists);
  EXPECT_EQ(file_status(dir / "elsewhere").error().code, PlatformErrc::not_found);
  EXPECT_EQ(create_file_whole(dir / "link", bytes_of("x")).error().code, PlatformErrc::already_exists);
  EXPECT_EQ(read_plain(dir / "ten"), "0123456789");
}

TEST_F(Files, DurableWriteReplacesTheTargetAndCleansUp) {
  write_plain(dir / "vault", "old");
  write_plain(dir / "vault.tmp", "stale from a crash");
  ASSERT_TRUE(write_file_durably(dir / "vault", bytes_of("new content"), 0600).has_value());
  EXPECT_EQ(read_plain(dir / "vault"), "new content");
  // A file the write did not make is not its to remove, and blocks nothing.
  EXPECT_EQ(read_plain(dir / "vault.tmp"), "stale from a crash");
  EXPECT_EQ(file_status(dir / "vault")->mode, 0600u);

  // A link at the target is replaced by the file; what it pointed at is untouched.
  ASSERT_TRUE(write_file_durably(dir / "link", bytes_of("replaced")).has_value());
  EXPECT_EQ(file_status(dir / "link")->kind, FileKind::regular);
  EXPECT_EQ(read_plain(dir / "ten"), "0123456789");

  // A missing folder fails and leaves nothing behind.
  auto lost = write_file_durably(dir / "absent/vault", bytes_of("x"));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().code, PlatformErrc::not_found);
  EXPECT_FALSE(write_file_durably(dir.path() + "/", bytes_of("x")).has_value());
}

// Callers name the step that failed in their own words: the temporary file
// not made, its bytes not written, or the move over the target refused.
TEST_F(Files, DurableWriteTellsWhichStepFailed) {
  const std::string target = dir / "vault";
  DurableWriteStep step = DurableWriteStep::replace;
  ASSERT_FALSE(write_file_durably(dir / "absent/vault", bytes_of("x"), 0600, &step));
  EXPECT_EQ(step, DurableWriteStep::create);

  // A folder in the target's place cannot be replaced by a file.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  write_plain(target + "/inside", "kept");
  step = DurableWriteStep::create;
  ASSERT_FALSE(write_file_durably(target, bytes_of("x"), 0600, &step));
  EXPECT_EQ(step, DurableWriteStep::replace);
  EXPECT_EQ(read_plain(target + "/inside"), "kept");

  // A file-size limit below the content stops the writing itself; in a
  // child, so that the limit binds nothing else.
  const std::string other = dir / "other";
  EXPECT_EQ(testing::run_in_child([&] {
              std::signal(SIGXFSZ, SIG_IGN);
              const rlimit limit{4, 4};
              if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
              DurableWriteStep failed = DurableWriteStep::create;
              if (write_file_durably(other, bytes_of("more than four bytes"), 0600, &failed)) return 11;
              return failed == DurableWriteStep::write ? 0 : 12;
            }),
            0);
  EXPECT_EQ(file_status(other).error().code, PlatformErrc::not_found);
}

// A staged write replaces nothing until it is committed: dropped, it leaves
// the target as it was and no file behind; committed, the target holds the
// new bytes and nothing else was added.
TEST_F(Files, AStagedWriteReplacesNothingUntilItIsCommitted) {
  const std::string target = dir / "vault";
  write_plain(target, "old");
  const auto names = [&] {
    std::set<std::string> out;
    const auto entries = list_directory(dir.path());
    EXPECT_TRUE(entries);
    if (entries)
      for (const auto& entry : *entries) out.insert(entry.name);
    return out;
  };
  const auto before = names();
  {
    auto staged = stage_file_durably(target, bytes_of("new"));
    ASSERT_TRUE(staged) << staged.error().sentence();
    EXPECT_EQ(read_plain(target), "old");
  }
  EXPECT_EQ(read_plain(target), "old");
  EXPECT_EQ(names(), before);
  auto staged = stage_file_durably(target, bytes_of("new"));
  ASSERT_TRUE(staged);
  DurableWriteStep step = DurableWriteStep::create;
  ASSERT_TRUE(staged->commit(&step));
  EXPECT_EQ(read_plain(target), "new");
  EXPECT_EQ(names(), before);
  // A commit once made is not made again.
  EXPECT_EQ(staged->commit(&step).error().code, PlatformErrc::closed);
  EXPECT_EQ(step, DurableWriteStep::replace);
}

TEST_F(Files, DurableWriteKilledMidwayLeavesOldOrNewContentNeverAMix) {
  const std::string target = dir / "vault";
  const std::string a(3 << 20, 'A');
  const std::string b(3 << 20, 'B');
  write_plain(target, a);
  for (int round = 0; round < 12; ++round) {
    pid_t writer = testing::fork_child([&] {
      for (int i = 0;; ++i) {
        const std::string& text = (i % 2 == 0) ? b : a;
        if (!write_file_durably(target, bytes_of(text))) return 1;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(writer, SIGKILL);
    EXPECT_EQ(testing::wait_child(writer), -SIGKILL);
    const std::string seen = read_plain(target);
    ASSERT_TRUE(seen == a || seen == b) << "round " << round << ": " << seen.size() << " bytes, mixed content";
  }
  // Whatever the killed writer left does not block the next write.
  ASSERT_TRUE(write_file_durably(target, bytes_of("final")).has_value());
  EXPECT_EQ(read_plain(target), "final");
  EXPECT_EQ(file_status(target + ".tmp").error().code, PlatformErrc::not_found);
}

TEST_F(Files, ConcurrentDurableWritersEachSucceedAndTheTargetIsAlwaysOneWholeWrite) {
  // Two processes replacing one file: each write that reports success must
  // have put its own bytes in place whole, and no temporary file is left.
  const std::string target = dir / "vault";
  const std::string a(256 << 10, 'A');
  const std::string b(256 << 10, 'B');
  write_plain(target, a);
  auto writer = [&](const std::string& text) {
    return testing::fork_child([&] {
      for (int i = 0; i < 150; ++i)
        if (!write_file_durably(target, bytes_of(text))) return 1;
      return 0;
    });
  };
  const pid_t first = writer(a);
  const pid_t second = writer(b);
  for (int i = 0; i < 100; ++i) {
    const std::string seen = read_plain(target);
    ASSERT_TRUE(seen == a || seen == b) << seen.size() << " bytes, not one whole write";
  }
  EXPECT_EQ(testing::wait_child(first), 0);
  EXPECT_EQ(testing::wait_child(second), 0);
  const std::string seen = read_plain(target);
  EXPECT_TRUE(seen == a || seen == b);
  auto entries = list_directory(dir.path());
  ASSERT_TRUE(entries.has_value());
  for (const auto& entry : *entries)
    EXPECT_TRUE(entry.name == "vault" || entry.name == "ten" || entry.name == "folder" || entry.name == "fifo")
        << "left behind: " << entry.name;
}

TEST_F(Files, AppendWritesOnlyARegularFileOfThisUserOpenedWithoutFollowingLinks) {
  struct Case {
    const char* name;
    PlatformErrc expected;  // os_error here means success
  };
  const Case cases[] = {
      {"ten", PlatformErrc::os_error},       {"new", PlatformErrc::os_error},
      {"link", PlatformErrc::is_link},       {"fifo", PlatformErrc::not_regular_file},
      {"folder", PlatformErrc::not_regular_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = append_to_file(dir / c.name, bytes_of("+"), 100);
    if (c.expected == PlatformErrc::os_error) {
      EXPECT_TRUE(added.has_value()) << added.error().sentence();
    } else {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().code, c.expected);
    }
  }
  EXPECT_EQ(read_plain(dir / "ten"), "0123456789+");  // the link's target was not written through
  EXPECT_EQ(read_plain(dir / "new"), "+");
  EXPECT_EQ(file_status(dir / "new")->mode, 0600u);
  // Past the bound nothing is written.
  EXPECT_EQ(append_to_file(dir / "ten", bytes_of("abc"), 13).error().code, PlatformErrc::too_large);
  EXPECT_TRUE(append_to_file(dir / "ten", bytes_of("ab"), 13).has_value());
  EXPECT_EQ(read_plain(dir / "ten"), "0123456789+ab");
}

TEST_F(Files, RenameWithoutReplaceKeepsBothFilesWhenTheTargetExists) {
  write_plain(dir / "a", "a");
  write_plain(dir / "b", "b");
  EXPECT_EQ(rename_no_replace(dir / "a", dir / "b").error().code, PlatformErrc::already_exists);
  EXPECT_EQ(read_plain(dir / "a"), "a");
  EXPECT_EQ(read_plain(dir / "b"), "b");
  ASSERT_TRUE(rename_no_replace(dir / "a", dir / "c").has_value());
  EXPECT_EQ(read_plain(dir / "c"), "a");
  EXPECT_EQ(remove_file(dir / "a").error().code, PlatformErrc::not_found);
  EXPECT_TRUE(remove_file(dir / "c").has_value());
}

TEST_F(Files, ListingSkipsLinksAndIsSorted) {
  ::symlink((dir / "folder").c_str(), (dir / "folder-link").c_str());
  auto entries = list_directory(dir.path());
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"fifo", "folder", "ten"}));
  EXPECT_EQ((*entries)[1].kind, FileKind::directory);
  EXPECT_EQ((*entries)[2].kind, FileKind::regular);
  EXPECT_EQ(list_directory(dir / "folder-link").error().code, PlatformErrc::is_link);
  EXPECT_EQ(list_directory(dir / "ten").error().code, PlatformErrc::not_directory);
}

TEST_F(Files, PrivateFolderCheckStandsInForTheAccessListCheck) {
  ::mkdir((dir / "group-writable").c_str(), 0700);
  ::chmod((dir / "group-writable").c_str(), 0770);
  ::mkdir((dir / "world-writable").c_str(), 0700);
  ::chmod((dir / "world-writable").c_str(), 0707);
  ::mkdir((dir / "world-readable").c_str(), 0755);
  ::mkdir((dir / "foreign").c_str(), 0700);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
  }
  ::symlink((dir / "folder").c_str(), (dir / "folder-link").c_str());

  struct Case {
    const char* name;
    bool ok;
    PlatformErrc code;
  };
  const Case cases[] = {
      {"folder", true, {}},
      {"world-readable", true, {}},
      {"group-writable", false, PlatformErrc::untrusted_write},
      {"world-writable", false, PlatformErrc::untrusted_write},
      {"folder-link", false, PlatformErrc::is_link},
      {"ten", false, PlatformErrc::not_directory},
      {"missing", false, PlatformErrc::not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_private_folder(dir / c.name);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().code, c.code);
    }
  }
  if (root) {
    EXPECT_EQ(check_private_folder(dir / "foreign").error().code, PlatformErrc::untrusted_owner);
  }
}

TEST_F(Files, FoldersAreCreatedLevelByLevel) {
  EXPECT_TRUE(create_directory(dir / "one").has_value());
  EXPECT_EQ(create_directory(dir / "one").error().code, PlatformErrc::already_exists);
  EXPECT_EQ(file_status(dir / "one")->mode, 0700u);
  EXPECT_TRUE(create_directories(dir / "a/b/c").has_value());
  EXPECT_TRUE(create_directories(dir / "a/b/c").has_value());
  EXPECT_EQ(file_status(dir / "a/b/c")->kind, FileKind::directory);
  EXPECT_EQ(create_directories(dir / "ten/below").error().code, PlatformErrc::not_directory);
}

TEST_F(Files, CanonicalPathResolvesLinksAndDots) {
  ::symlink(dir.path().c_str(), (dir / "self").c_str());
  auto real = canonical_path(dir.path());
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(canonical_path(dir / "self/folder/../link").value(), *real + "/ten");
  EXPECT_EQ(canonical_path(dir / "nothing").error().code, PlatformErrc::not_found);
}

// The kernel's name for the opened file is what resolving the path a
// component at a time gives, and the same paths fail.
TEST_F(Files, CanonicalPathAgreesWithResolvingEachComponent) {
  ::symlink(dir.path().c_str(), (dir / "self").c_str());
  ::symlink("self/folder", (dir / "relative").c_str());
  ::symlink((dir / "gone").c_str(), (dir / "dangling").c_str());
  ::symlink("loop", (dir / "loop").c_str());
  const std::vector<std::filesystem::path> paths = {
      dir.path(), dir / "self", dir / "self/self/link", dir / "relative/../ten", dir / "folder/.", dir / "ten/",
      dir / "ten/below", dir / "dangling", dir / "loop", dir / "nothing", "", "/", "/proc/self/../self"};
  for (const auto& path : paths) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    const int err = errno;
    auto ours = canonical_path(path.string());
    if (resolved != nullptr) {
      EXPECT_TRUE(ours) << path;
      if (ours) {
        EXPECT_EQ(*ours, resolved) << path;
      }
      std::free(resolved);
    } else {
      ASSERT_FALSE(ours) << path << " gave " << *ours;
      EXPECT_EQ(ours.error().os_error, err) << path;
    }
  }
}

TEST(PathRules, AbsoluteAndComparisonFollowThisPlatform) {
  EXPECT_TRUE(is_absolute_path("/opt/quillmarsh/bin/app"));
  EXPECT_FALSE(is_absolute_path("bin/app"));
  EXPECT_FALSE(is_absolute_path(""));
  EXPECT_FALSE(is_absolute_path("C:\\Apps\\app.exe"));
  EXPECT_TRUE(same_path("/opt/App", "/opt/App"));
  EXPECT_FALSE(same_path("/opt/App", "/opt/app"));
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(path_file_name("/a/vault.enc"), "vault.enc");
  EXPECT_EQ(path_file_name("/a/"), "");
  EXPECT_EQ(path_parent("/a/vault.enc"), "/a");
  EXPECT_EQ(path_parent("/vault.enc"), "/");
  EXPECT_EQ(path_parent("vault.enc"), "");
}

TEST(PlatformErrorText, CarriesTheSystemTextWhenASystemCallFailed) {
  EXPECT_EQ((PlatformError{PlatformErrc::not_found, ENOENT, {}}.sentence()), "No such file or directory");
  EXPECT_EQ((PlatformError{PlatformErrc::busy, 0, {}}.sentence()), "busy");
}

}  // namespace
}  // namespace quillmarsh::platform
