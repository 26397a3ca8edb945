// JSON records as window-channel values and back.
#include <gtest/gtest.h>

#include "services/encodable_json.h"

namespace moxie::services {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

TEST(EncodableJson, RecordsGoBothWays) {
  const Json record =
      Json::parse(R"({"name":"布偶","days":3,"big":5000000000,"share":0.5,"on":true,"none":null,)"
                  R"("list":["a",1],"nested":{"k":[]}})");
  const EncodableValue value = toEncodable(record);
  const auto& map = value.as<EncodableMap>();
  // The integer type is part of the comparison: 3 is expected as int32_t, while 5000000000 is past
  // the int32_t limit of 2147483647 and must arrive as int64_t.
  EXPECT_EQ(map.at("days"), EncodableValue(int32_t(3)));
  EXPECT_EQ(map.at("big"), EncodableValue(int64_t(5'000'000'000)));
  EXPECT_TRUE(map.at("none").isNull());
  // Maps keep no order: the same record, key order aside.
  EXPECT_EQ(nlohmann::json::parse(toJson(value).dump()), nlohmann::json::parse(record.dump()));
}

TEST(EncodableJson, WhatJsonCannotHoldIsAnError) {
  // Each case holds something JSON has no form for: raw bytes, a map key that is not a string, an
  // infinite number. The last sits inside a list, so toJson must refuse nested values too.
  const EncodableValue cases[] = {
      EncodableValue(std::vector<uint8_t>{1, 2}),
      EncodableValue(EncodableMap{{int32_t(1), "one"}}),
      EncodableValue(EncodableList{std::numeric_limits<double>::infinity()}),
  };
  for (const auto& value : cases) EXPECT_THROW(toJson(value), std::invalid_argument);
}

}  // namespace
}  // namespace moxie::services
