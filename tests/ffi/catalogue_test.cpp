// The export catalogue as the host's bindings see it: symbol table, contract
// versions, checksums and the interface-description records.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "host/harness.h"
#include "zorvane_ffi.h"

namespace {

// Compares what the built library exports with what the bindings expect. One path runs nm on the
// library, gathers its output lines into a set here, and checks the names against a list file and
// fixed counts; the other calls the version and checksum exports and reads the description records
// directly as bytes. A set is used because the order of the lines doesn't matter. The symbol tests
// need nm and awk at run time, as well as the two paths supplied by the build.
std::set<std::string> lines_of(const std::string& command) {
  std::set<std::string> out;
  FILE* p = popen(command.c_str(), "r");
  // If the command can't be started the result is an empty set, which the callers' comparisons
  // then reject.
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
  // Without this guard, an unreadable list file and an nm run without output would give two empty
  // sets and pass as equal.
  ASSERT_FALSE(expected.empty());
  // For a defined symbol nm prints address, type and name, so the name is the third column. The
  // sets must match both ways: an extra export fails the test just as a missing one does.
  auto actual = lines_of(std::string("nm -D --defined-only ") + ZV_LIBRARY_PATH + " | awk '{print $3}'");
  EXPECT_EQ(actual, expected);
}

TEST(Catalogue, ContractVersions) {
  // The four namespaces report their versions separately, and all must agree on 30.
  EXPECT_EQ(ffi_zorvane_ffi_contract_version(), 30u);
  EXPECT_EQ(ffi_zorvane_net_contract_version(), 30u);
  EXPECT_EQ(ffi_zorvane_common_contract_version(), 30u);
  EXPECT_EQ(ffi_zorvane_datatrack_contract_version(), 30u);
}

// Every checksum the host's bindings pin, with its value.
TEST(Catalogue, PinnedChecksums) {
  const std::pair<uint16_t, uint16_t> pinned[] = {
      {zorvane_ffi_checksum_func_build_version(), 47150},
      {zorvane_ffi_checksum_func_token_generate(), 17847},
      {zorvane_ffi_checksum_func_log_forward_bootstrap(), 57935},
      {zorvane_ffi_checksum_func_log_forward_receive(), 7577},
      {zorvane_ffi_checksum_func_connect_signal_session(), 41195},
      {zorvane_ffi_checksum_constructor_incomingdatastreammanager_new(), 34777},
      {zorvane_ffi_checksum_method_signalsession_send(), 18594},
      {zorvane_datatrack_checksum_method_encryptionprovider_encrypt(), 40311},
      {zorvane_datatrack_checksum_method_decryptionprovider_decrypt(), 1225},
      {zorvane_net_checksum_func_set_http_client(), 2382},
      {zorvane_net_checksum_func_set_ws_client(), 25157},
      {zorvane_net_checksum_func_has_http_client(), 31874},
      {zorvane_net_checksum_func_has_ws_client(), 1427},
      {zorvane_net_checksum_func_self_test_http_get(), 58956},
      {zorvane_net_checksum_func_self_test_ws_echo(), 54359},
      {zorvane_net_checksum_method_httpclient_request(), 22088},
      {zorvane_net_checksum_method_wsclient_connect(), 54712},
      {zorvane_net_checksum_method_wsconnection_send(), 64949},
      {zorvane_net_checksum_method_wsconnection_recv(), 4606},
      {zorvane_net_checksum_method_wsconnection_close(), 13655},
  };
  // The pairs hold the library's value first and the pinned one second. The index in the failure
  // text counts from 0, so "pin 7" is the encrypt method of the encryption provider.
  for (size_t i = 0; i < std::size(pinned); ++i) EXPECT_EQ(pinned[i].first, pinned[i].second) << "pin " << i;
}

// The size of the whole interface: exports per namespace, checksums per namespace
// and interface-description records.
TEST(Catalogue, SymbolCounts) {
  auto symbols = lines_of(std::string("nm -D --defined-only ") + ZV_LIBRARY_PATH + " | awk '{print $3}'");
  std::map<std::string, int> exports, checksums;
  int records = 0;
  for (const std::string& s : symbols) {
    // Records are data symbols and are counted apart, so they don't add to the exports of a
    // namespace.
    if (s.starts_with("META_")) {
      ++records;
      continue;
    }
    for (const char* ns : {"zorvane_ffi_", "zorvane_net_", "zorvane_datatrack_", "zorvane_common_"}) {
      const std::string name(ns);
      // A namespace's exports come with three openings: its bare name, or that name after "ffi_"
      // or "ffibuffer_". So ffi_zorvane_net_contract_version counts for zorvane_net_ and not for
      // zorvane_ffi_.
      const bool in_ns = s.starts_with(name) || s.starts_with("ffi_" + name) || s.starts_with("ffibuffer_" + name);
      if (!in_ns) continue;
      ++exports[name];
      // Checksum functions are counted twice on purpose, once as exports and once here; the export
      // totals below include them.
      if (s.starts_with(name + "checksum_")) ++checksums[name];
    }
  }
  EXPECT_EQ(exports, (std::map<std::string, int>{
                         {"zorvane_ffi_", 377}, {"zorvane_net_", 95}, {"zorvane_datatrack_", 65}, {"zorvane_common_", 53}}));
  // zorvane_common_ is missing from this map because a key is created on the first count. Its
  // first checksum function would add the key and fail the comparison.
  EXPECT_EQ(checksums, (std::map<std::string, int>{{"zorvane_ffi_", 92}, {"zorvane_net_", 11}, {"zorvane_datatrack_", 2}}));
  EXPECT_EQ(records, 192);
}

// Header of every record: kind code, module path and name as one-byte-length
// strings; the documentation is the record's last part (u16 little-endian length).
TEST(Catalogue, DescriptionRecordLayout) {
  const uint8_t* r = META_ZORVANE_FFI_FUNC_BUILD_VERSION;
  // This works because the record is visible as an array with a known size; on a plain pointer
  // sizeof would give the pointer's size.
  const size_t n = sizeof(META_ZORVANE_FFI_FUNC_BUILD_VERSION);
  EXPECT_EQ(r[0], 0);  // function
  std::string module(reinterpret_cast<const char*>(r + 2), r[1]);
  EXPECT_EQ(module, "zorvane_ffi::build_info");
  // p walks through the record. The module path has 23 characters, so the name's length byte is at
  // 2 + 23 = 25; the name has 13, so the next field starts at 25 + 1 + 13 = 39.
  size_t p = 2 + r[1];
  std::string name(reinterpret_cast<const char*>(r + p + 1), r[p]);
  EXPECT_EQ(name, "build_version");
  p += 1 + r[p];
  EXPECT_EQ(r[p], 0);      // synchronous
  EXPECT_EQ(r[p + 1], 0);  // no arguments
  EXPECT_EQ(r[p + 2], 11); // result: string
  EXPECT_EQ(r[p + 3], 255);  // no error
  p += 4;
  // The length is two bytes, low byte first, at offset 43 for this record.
  size_t doc_len = r[p] | (r[p + 1] << 8);
  // The documentation must end exactly where the record does, which also shows that no field
  // before it was misread.
  EXPECT_EQ(p + 2 + doc_len, n);
  std::string doc(reinterpret_cast<const char*>(r + p + 2), doc_len);
  EXPECT_NE(doc.find("0.13.4"), std::string::npos);

  // Byte 0 is the kind code in these records too: 6 for a namespace and 15 for a custom type, next
  // to 0 for a function above.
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
// Expands to two initializers, the pointer and the size. The size has to be taken from the array
// itself, before it decays to the pointer stored in Case.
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
    // Makes sure that the text and its two length bytes fit in the record, so the reads at
    // tail[-2] and tail[-1] below stay inside it.
    ASSERT_GE(c.size, c.doc.size() + 2);
    // Found by counting back from the end, so the test needn't parse the fields that come before,
    // which differ by record kind.
    const uint8_t* tail = c.record + c.size - c.doc.size();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail), c.doc.size()), c.doc);
    EXPECT_EQ(size_t(tail[-2] | (tail[-1] << 8)), c.doc.size());
  }
}

}  // namespace
