// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/mkii/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace mkii::cli {
namespace {

std::string Quoted(const char* text) { return Json(text).Dump(); }

TEST(Json, EscapesStringsAndReplacesInvalidUtf8) {
  EXPECT_EQ(Quoted("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quoted("line\r\n\ttab\x01"), R"("line\r\n\ttab\u0001")");
  EXPECT_EQ(Quoted("Gr\xC3\xBC\xC3\x9F"
                   "e \xE2\x82\xAC"),
            "\"Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x82\xAC\"");  // kept
  EXPECT_EQ(Quoted("bad \xFF and \xC3 cut"), "\"bad \xEF\xBF\xBD and \xEF\xBF\xBD cut\"");
}

TEST(Json, DumpsNestedValuesInOrder) {
  Json run = Json::Object();
  run.Set("ok", true).Set("exit_status", 0).Set("seconds", 0.25).Set("error", Json());
  run.Set("operations", Json::Array().Push(Json::Object().Set("bytes", uint64_t{131072})).Push(-1));
  run.Set("ok", false);  // replaces, keeping its place
  EXPECT_EQ(run.Dump(),
            R"({"ok":false,"exit_status":0,"seconds":0.25,"error":null,"operations":[{"bytes":131072},-1]})");
  EXPECT_EQ(Json(std::numeric_limits<double>::infinity()).Dump(), "null");
}

}  // namespace
}  // namespace mkii::cli
