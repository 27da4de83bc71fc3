// The password leaves the argument vector: which arguments the scan reports
// as password values, and what masking does to them and to nothing else.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "driver/argument_masking.h"
#include "driver/options.h"

namespace {

// A writable argument vector, program name first, as main receives it.
class ArgumentVector {
 public:
  explicit ArgumentVector(std::initializer_list<const char*> args) {
    texts_.push_back("tamrix-miner");
    texts_.insert(texts_.end(), args.begin(), args.end());
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }
  std::string at(int index) const { return pointers_[index]; }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// Scans and masks the way main does; returns the scan.
ScanResult scan_and_mask(ArgumentVector& args) {
  ScanResult scan = scan_arguments(args.argc(), args.argv());
  mask_arguments(args.argc(), args.argv(), scan.secrets);
  return scan;
}

TEST(ArgumentMasking, PasswordBecomesXsAndTheSettingKeepsTheRealOne) {
  ArgumentVector args{"--cpu-only", "--cpu-threads", "2", "-o", "http://127.0.0.1:1",
                      "-u", "user", "-p", "s3cr3t pass", "--coinbase-addr=addr"};
  const ScanResult scan = scan_and_mask(args);
  ASSERT_EQ(scan.unknown_option, nullptr);
  EXPECT_EQ(args.at(9), "xxxxxxxxxxx");
  ASSERT_TRUE(scan.options.rpc_pass.has_value());
  EXPECT_EQ(*scan.options.rpc_pass, "s3cr3t pass");
  // Everything else is exactly as given, and the settings that still point
  // into the arguments read the same text.
  EXPECT_EQ(args.at(8), "-p");
  EXPECT_EQ(args.at(7), "user");
  EXPECT_EQ(args.at(10), "--coinbase-addr=addr");
  EXPECT_STREQ(scan.options.rpc_user, "user");
  EXPECT_STREQ(scan.options.coinbase_addr, "addr");
  EXPECT_TRUE(has_node_settings(scan.options));
}

TEST(ArgumentMasking, EveryRepeatedPasswordIsMaskedAndTheLastOneCounts) {
  ArgumentVector args{"-p", "first", "-p", "second"};
  const ScanResult scan = scan_and_mask(args);
  EXPECT_EQ(args.at(2), "xxxxx");
  EXPECT_EQ(args.at(4), "xxxxxx");
  EXPECT_EQ(*scan.options.rpc_pass, "second");
}

TEST(ArgumentMasking, FollowsTheScanNotTheLookOfTheArguments) {
  // "-p" as the user name is a value, so the password is the argument after
  // the second "-p"; a password that looks like an option is still masked.
  ArgumentVector args{"-u", "-p", "-p", "--help"};
  const ScanResult scan = scan_and_mask(args);
  EXPECT_EQ(args.at(2), "-p");
  EXPECT_EQ(args.at(4), "xxxxxx");
  EXPECT_STREQ(scan.options.rpc_user, "-p");
  EXPECT_EQ(*scan.options.rpc_pass, "--help");
  EXPECT_FALSE(scan.options.show_help);

  // A "-p" that is the value of -o names no password at all.
  ArgumentVector url_args{"-o", "-p", "plain"};
  const ScanResult url_scan = scan_and_mask(url_args);
  EXPECT_TRUE(url_scan.secrets.empty());
  EXPECT_EQ(url_args.at(2), "-p");
  EXPECT_EQ(url_scan.unknown_option, url_args.argv()[3]);
}

TEST(ArgumentMasking, NoValueNoMask) {
  // A trailing -p has no value: the scan stops there and nothing is masked.
  ArgumentVector trailing{"-u", "user", "-p"};
  const ScanResult scan = scan_and_mask(trailing);
  EXPECT_TRUE(scan.secrets.empty());
  EXPECT_FALSE(scan.options.rpc_pass.has_value());
  EXPECT_EQ(trailing.at(2), "user");

  // An empty password is given (and counts as given) but has nothing to hide.
  ArgumentVector empty{"-p", "", "-v"};
  const ScanResult empty_scan = scan_and_mask(empty);
  ASSERT_TRUE(empty_scan.options.rpc_pass.has_value());
  EXPECT_EQ(*empty_scan.options.rpc_pass, "");
  EXPECT_EQ(empty.at(2), "");
  EXPECT_EQ(empty.at(3), "-v");
}

TEST(ArgumentMasking, IgnoresIndicesOutsideTheArgumentsAndCutsSpansAtTheirEnd) {
  ArgumentVector args{"keep", "abc"};
  const SecretSpan secrets[] = {{0, 0, 4}, {-1, 0, 1}, {3, 0, 1}, {99, 0, 1}, {2, 1, 50}, {1, 9, 2}};
  mask_arguments(args.argc(), args.argv(), secrets);
  EXPECT_EQ(args.at(0), "tamrix-miner");
  EXPECT_EQ(args.at(1), "keep");
  EXPECT_EQ(args.at(2), "axx");
}

TEST(ArgumentMasking, PasswordInsideTheUrlBecomesXsAndTheSettingKeepsIt) {
  ArgumentVector args{"-o", "http://miner:p@ss:w0rd@127.0.0.1:18444/wallet", "-p", "pw", "-u", "u"};
  const ScanResult scan = scan_and_mask(args);
  EXPECT_EQ(args.at(2), "http://miner:xxxxxxxxx@127.0.0.1:18444/wallet");
  EXPECT_EQ(args.at(4), "xx");
  EXPECT_EQ(scan.options.rpc_url, "http://miner:p@ss:w0rd@127.0.0.1:18444/wallet");
  EXPECT_EQ(scan.options.rpc_pass, "pw");

  // Without a password the URL stays as given, user name and all.
  ArgumentVector plain{"-o", "http://miner@node:1/a:b@c", "-o", "node:18444"};
  const ScanResult plain_scan = scan_and_mask(plain);
  EXPECT_TRUE(plain_scan.secrets.empty());
  EXPECT_EQ(plain.at(2), "http://miner@node:1/a:b@c");
  EXPECT_EQ(plain_scan.options.rpc_url, "node:18444");
}

}  // namespace
