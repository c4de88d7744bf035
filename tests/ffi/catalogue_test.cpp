// The export catalogue as the host's bindings see it: symbol table, contract
// versions, checksums and the interface-description records.
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "host/harness.h"
#include "zorvane_ffi.h"

namespace {

std::set<std::string> lines_of(const std::string& command) {
  std::set<std::string> out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (!s.empty()) out.insert(s);
  }
  pclose(p);
  return out;
}

TEST(Catalogue, DynamicSymbolsAreExactlyTheCatalogue) {
  std::set<std::string> expected;
  std::ifstream in(ZV_SYMBOLS_PATH);
  for (std::string s; std::getline(in, s);)
    if (!s.empty()) expected.insert(s);
  ASSERT_FALSE(expected.empty());
  auto actual = lines_of(std::string("nm -D --defined-only ") + ZV_LIBRARY_PATH + " | awk '{print $3}'");
  EXPECT_EQ(actual, expected);
}

TEST(Catalogue, ContractVersions) {
  EXPECT_EQ(ffi_zorvane_ffi_contract_version(), 30u);
  EXPECT_EQ(ffi_zorvane_net_contract_version(), 30u);
  EXPECT_EQ(ffi_zorvane_common_contract_version(), 30u);
  EXPECT_EQ(ffi_zorvane_datatrack_contract_version(), 30u);
}

TEST(Catalogue, PinnedChecksums) {
  EXPECT_EQ(zorvane_ffi_checksum_func_build_version(), 47150);
  EXPECT_EQ(zorvane_ffi_checksum_func_build_version(), zorvane_ffi_checksum_func_build_version());
}

// Header of every record: kind code, module path and name as one-byte-length
// strings; the documentation is the record's last part (u16 little-endian length).
TEST(Catalogue, DescriptionRecordLayout) {
  const uint8_t* r = META_ZORVANE_FFI_FUNC_BUILD_VERSION;
  const size_t n = sizeof(META_ZORVANE_FFI_FUNC_BUILD_VERSION);
  EXPECT_EQ(r[0], 0);  // function
  std::string module(reinterpret_cast<const char*>(r + 2), r[1]);
  EXPECT_EQ(module, "zorvane_ffi::build_info");
  size_t p = 2 + r[1];
  std::string name(reinterpret_cast<const char*>(r + p + 1), r[p]);
  EXPECT_EQ(name, "build_version");
  p += 1 + r[p];
  EXPECT_EQ(r[p], 0);      // synchronous
  EXPECT_EQ(r[p + 1], 0);  // no arguments
  EXPECT_EQ(r[p + 2], 11); // result: string
  EXPECT_EQ(r[p + 3], 255);  // no error
  p += 4;
  size_t doc_len = r[p] | (r[p + 1] << 8);
  EXPECT_EQ(p + 2 + doc_len, n);
  std::string doc(reinterpret_cast<const char*>(r + p + 2), doc_len);
  EXPECT_NE(doc.find("0.13.4"), std::string::npos);

  EXPECT_EQ(META_NAMESPACE_ZORVANE_COMMON[0], 6);
  EXPECT_EQ(META_ZORVANE_COMMON_CUSTOM_TYPE_BYTES[0], 15);
}

// The documentation that ends a record is the interface's own text.
TEST(Catalogue, EncryptionRecordsCarryTheirDocumentation) {
  struct Case {
    const uint8_t* record;
    size_t size;
    std::string doc;
  };
#define ZV_RECORD(sym) META_ZORVANE_DATATRACK_##sym, sizeof(META_ZORVANE_DATATRACK_##sym)
  const Case cases[] = {
      {ZV_RECORD(CALLBACK_INTERFACE_ENCRYPTIONPROVIDER), "Provider for encrypting payloads for E2EE"},
      {ZV_RECORD(CALLBACK_INTERFACE_DECRYPTIONPROVIDER), "Provider for decrypting payloads for E2EE"},
      {ZV_RECORD(RECORD_ENCRYPTEDPAYLOAD), "Encrypted payload and metadata required for decryption"},
      {ZV_RECORD(ERROR_ENCRYPTIONERROR), "An error indicating a payload could not be encrypted"},
      {ZV_RECORD(ERROR_DECRYPTIONERROR), "An error indicating a payload could not be decrypted"},
      {ZV_RECORD(CALLBACK_METHOD_ENCRYPTIONPROVIDER_ENCRYPT),
       "Encrypts the given payload being sent by the local participant."},
      {ZV_RECORD(CALLBACK_METHOD_DECRYPTIONPROVIDER_DECRYPT),
       "Decrypts the given payload received from a remote participant."},
  };
#undef ZV_RECORD
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    ASSERT_GE(c.size, c.doc.size() + 2);
    const uint8_t* tail = c.record + c.size - c.doc.size();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail), c.doc.size()), c.doc);
    EXPECT_EQ(size_t(tail[-2] | (tail[-1] << 8)), c.doc.size());
  }
}

}  // namespace
