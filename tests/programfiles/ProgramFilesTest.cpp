// The folder rule: which program files this program agrees to run. Each case
// builds its folders in a fresh one of its own (root's, under /run) and asks
// as an ordinary user (uid 65534), with other users' files made by chown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "ProgramFiles.h"

namespace {

constexpr uid_t User = 65534;     // the one who asks
constexpr uid_t Another = 4242;   // another user of the machine

bool HardLinksProtected() {
  std::ifstream f("/proc/sys/fs/protected_hardlinks");
  int v = 0;
  return static_cast<bool>(f >> v) && v == 1;
}

// The layout of a case: Top (root's, 0755, made by mkdtemp) / Shared / Own / program.
struct TLayout {
  uid_t SharedOwner = 0;
  mode_t SharedMode = 01777;
  uid_t OwnOwner = User;
  mode_t OwnMode = 0755;
  uid_t FileOwner = User;
  mode_t FileMode = 0755;
  bool SecondLink = false;
  bool Symlink = false;
};

struct FolderCase {
  const char* Name;
  std::function<void(TLayout&)> Shape;
  bool Accepted;
  // What the refusal names: the entry below Top, and the words it uses.
  const char* Names;
  const char* Says;
};

void PrintTo(const FolderCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class FolderRule : public testing::TestWithParam<FolderCase> {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to other users";
    char made[] = "/run/quenvar-folders-XXXXXX";
    if (!mkdtemp(made)) GTEST_SKIP() << "no folder of root's under /run: " << std::strerror(errno);
    FTop = made;
    ASSERT_EQ(chmod(made, 0755), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!FTop.empty()) std::filesystem::remove_all(FTop, ignored);
  }
  std::string FTop;
};

TEST_P(FolderRule, AcceptsOnlyWhatNobodyElseCanSwap) {
  const FolderCase& c = GetParam();
  TLayout l;
  c.Shape(l);
  const std::string shared = FTop + "/shared";
  const std::string own = shared + "/own";
  const std::string program = own + "/program";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  if (l.Symlink) {
    const std::string real = own + "/real";
    std::ofstream(real) << "#!/bin/sh\n";
    ASSERT_EQ(chown(real.c_str(), l.FileOwner, l.FileOwner), 0);
    ASSERT_EQ(chmod(real.c_str(), l.FileMode), 0);
    ASSERT_EQ(symlink("real", program.c_str()), 0);
  } else {
    std::ofstream(program) << "#!/bin/sh\n";
    ASSERT_EQ(chown(program.c_str(), l.FileOwner, l.FileOwner), 0);
    ASSERT_EQ(chmod(program.c_str(), l.FileMode), 0);
  }
  if (l.SecondLink) {
    ASSERT_EQ(link(program.c_str(), (own + "/second").c_str()), 0);
  }
  // Owners first: chown clears the sticky and set-id bits of some systems.
  ASSERT_EQ(chown(own.c_str(), l.OwnOwner, l.OwnOwner), 0);
  ASSERT_EQ(chmod(own.c_str(), l.OwnMode), 0);
  ASSERT_EQ(chown(shared.c_str(), l.SharedOwner, l.SharedOwner), 0);
  ASSERT_EQ(chmod(shared.c_str(), l.SharedMode), 0);

  std::string why, remedy;
  ASSERT_EQ(seteuid(User), 0);
  const int fd = programfiles::OpenSafely(program, why, &remedy);
  const int error = errno;
  ASSERT_EQ(seteuid(0), 0);
  if (fd >= 0) close(fd);
  EXPECT_EQ(fd >= 0, c.Accepted) << why;
  if (c.Accepted) return;
  EXPECT_EQ(error, EACCES);
  const std::string named = c.Names[0] ? FTop + "/" + c.Names : FTop;
  EXPECT_NE(why.find(named), std::string::npos) << why;
  EXPECT_NE(why.find(c.Says), std::string::npos) << why;
  EXPECT_FALSE(remedy.empty());
  EXPECT_EQ(remedy.find("make run"), std::string::npos) << remedy;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderRule,
    testing::Values(
        // As in a clone under /tmp: a sticky folder of root's that everyone writes.
        FolderCase{"UsersFolderUnderASticky", [](TLayout&) {}, true, "", ""},
        FolderCase{"RootsFolderUnderASticky", [](TLayout& l) { l.OwnOwner = 0; }, true, "", ""},
        FolderCase{"UsersOwnStickyFolder", [](TLayout& l) { l.SharedOwner = User; }, true, "", ""},
        FolderCase{"OthersWritableWithoutSticky", [](TLayout& l) { l.SharedMode = 0777; }, false, "shared",
                   "其他用户可以写入，且没有粘滞位"},
        FolderCase{"GroupWritableWithoutSticky", [](TLayout& l) { l.SharedMode = 0775; }, false, "shared",
                   "其他用户可以写入，且没有粘滞位"},
        FolderCase{"AnotherUsersFolderUnderASticky", [](TLayout& l) { l.OwnOwner = Another; }, false, "shared/own",
                   "属于另一个用户"},
        FolderCase{"AnotherUsersStickyFolder", [](TLayout& l) { l.SharedOwner = Another; }, false, "shared",
                   "属于另一个用户"},
        FolderCase{"AnotherUsersFile", [](TLayout& l) { l.FileOwner = Another; }, false, "shared/own/program",
                   "属于另一个用户"},
        FolderCase{"FileOthersCanWrite", [](TLayout& l) { l.FileMode = 0757; }, false, "shared/own/program",
                   "其他用户可以写入"},
        FolderCase{"StickyFileOthersCanWrite", [](TLayout& l) { l.FileMode = 01777; }, false, "shared/own/program",
                   "其他用户可以写入"},
        FolderCase{"SymbolicLink", [](TLayout& l) { l.Symlink = true; }, false, "shared/own/program", "符号链接"},
        // A second name for the file: safe only where nobody may link to another's file.
        FolderCase{"HardLinkedFile", [](TLayout& l) { l.SecondLink = true; }, HardLinksProtected(),
                   "shared/own/program", "硬链接"}),
    [](const testing::TestParamInfo<FolderCase>& AInfo) { return AInfo.param.Name; });

}  // namespace
