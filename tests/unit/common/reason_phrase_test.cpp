/*
 * Compares reason_phrase() with the standard phrase for known status codes and with an empty one
 * for the rest.
 */
#include "common/reason_phrase.hpp"

#include <gtest/gtest.h>

TEST(ReasonPhrase, StandardPhraseOrNone)
{
    // Gaps within the three-digit range (299, 599) and values outside it (-1, 0, 1000) give an
    // empty phrase, not an error.
    const std::pair<int, std::string_view> cases[] = {
        {100, "Continue"},     {200, "OK"},                   {207, "Multi-Status"},
        {403, "Forbidden"},    {409, "Conflict"},             {413, "Payload Too Large"},
        {423, "Locked"},       {424, "Failed Dependency"},    {502, "Bad Gateway"},
        {507, "Insufficient Storage"}, {508, "Loop Detected"}, {511, "Network Authentication Required"},
        {299, ""},             {0, ""},                       {-1, ""},
        {599, ""},  {1000, ""},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(kovo::reason_phrase(status), phrase) << status;
}
