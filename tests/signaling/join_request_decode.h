// Reads the "join_request" parameter of a v1 signal URL back into its JoinRequest.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/deflate.h"
#include "net/url.h"
#include "protocol/messages.h"

namespace zv::test {

struct Decoded {
  proto::WrappedJoinRequest_Compression compression;
  proto::JoinRequest request;
  std::string raw_value;  // as it stands in the query
};

// Reads "join_request" back: form-urldecode, Base64, wrapper, gunzip, JoinRequest.
inline Decoded decode_join_request(const net::Url& url) {
  const std::string query(url.query().value_or(""));
  const std::string key = "join_request=";
  // rfind with position 0 matches at the start only, so the parameter has to come first. With the
  // check below it must also be the only one, which rules out URLs that bring their own query.
  EXPECT_EQ(query.rfind(key, 0), 0u) << query;
  EXPECT_EQ(query.find('&'), std::string::npos) << "more than one parameter: " << query;
  Decoded d;
  d.raw_value = query.substr(key.size());
  std::string value;
  for (size_t i = 0; i < d.raw_value.size(); ++i) {
    // URL-safe Base64 uses letters, digits, '-' and '_', which need no escaping, so the padding
    // sign is the only escape to undo. Adding 2 here and 1 in the loop header steps over all three
    // characters. Near the end compare sees a shorter piece, which simply differs.
    if (d.raw_value.compare(i, 3, "%3D") == 0) {
      value += '=';
      i += 2;
    } else {
      value += d.raw_value[i];
    }
  }
  auto bytes = base64_decode(value, Base64Kind::UrlSafe);
  EXPECT_TRUE(bytes) << value;
  auto wrapped = proto::decode<proto::WrappedJoinRequest>(Bytes::from_vector(std::move(bytes).value()));
  EXPECT_TRUE(wrapped);
  d.compression = wrapped->compression;
  Bytes inner = wrapped->join_request;
  // For any other compression value the wrapped bytes are taken as the serialized JoinRequest
  // itself.
  if (d.compression == proto::WrappedJoinRequest_Compression::Gzip) {
    auto plain = gunzip(inner.span());
    EXPECT_TRUE(plain);
    inner = Bytes::from_vector(std::move(plain).value());
  }
  auto jr = proto::decode<proto::JoinRequest>(inner);
  EXPECT_TRUE(jr);
  d.request = std::move(jr).value();
  return d;
}

}  // namespace zv::test
