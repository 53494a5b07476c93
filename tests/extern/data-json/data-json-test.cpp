/*
 * Exercises DataInterface documents: the ready-made error replies, typed values, the independence
 * of each document from GetInstance, and a list of descriptions written to a file and read back.
 * It also checks that bad, unreadable or too deeply nested input leaves an empty or null document
 * without throwing. ParseReply turns dumped text into nlohmann::json, so results compare as
 * structures instead of exact text.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "data-interface.h"
#include "document-depth.h"
#include "test-support.h"

using kelvora::test::ParseReply;

TEST(DataJSON, ReadyMadeRepliesHoldExactlyReturnAndStatus) {
    EXPECT_EQ(ParseReply(DataInterface::WrongDevice()),
              (nlohmann::json{{"return", "1"}, {"status", "Device not found !"}}));
    EXPECT_EQ(ParseReply(DataInterface::WrongCommand()),
              (nlohmann::json{{"return", "2"}, {"status", "Wrong command !"}}));
}

TEST(DataJSON, DocumentsAreIndependentAndTyped) {
    // Each GetInstance call here yields its own document: what is set in first is absent from
    // second.
    auto first = DataInterface::GetInstance();
    auto second = DataInterface::GetInstance();
    first->Set("enabled", true);
    first->Set("device_name", std::string("can01"));
    first->Set("status", "OK");
    // Setting a key a second time replaces its value, so the dump holds "replaced".
    first->Set("status", "replaced");
    EXPECT_EQ("", second->GetString("device_name"));
    EXPECT_EQ("", second->GetString("anything"));
    const auto dumped = ParseReply(first->Dump());
    EXPECT_TRUE(dumped["enabled"].is_boolean()) << "enabled is a boolean, not text";
    EXPECT_EQ("replaced", dumped["status"]);
    EXPECT_TRUE(first->GetBool("enabled"));
    // GetString on a boolean value yields empty text instead of converting it.
    EXPECT_EQ("", first->GetString("enabled")) << "not text";
}

TEST(DataJSON, DescriptionsSurviveStorage) {
    kelvora::test::TempDir dir;
    auto description = DataInterface::GetInstance();
    description->Set("enabled", false);
    description->Set("interface", std::string("can0"));
    description->Set("speed", std::string("500000"));
    auto list = DataInterface::GetInstance();
    // AppendObject takes dumped text, so the list holds two copies of the description, and
    // SaveFile writes the list for LoadFile to read back.
    list->AppendObject(description->Dump());
    list->AppendObject(description->Dump());
    // A SaveFile into a directory that does not exist must throw std::system_error.
    list->SaveFile(dir.path() + "/platform");

    auto loaded = DataInterface::GetInstance();
    loaded->LoadFile(dir.path() + "/platform");
    ASSERT_EQ(2, loaded->Size());
    auto element = DataInterface::GetInstance();
    element->Parse(loaded->GetElement(1));
    EXPECT_EQ("can0", element->GetString("interface"));
    EXPECT_EQ("500000", element->GetString("speed"));
    EXPECT_FALSE(element->GetBool("enabled"));

    // A write that cannot be done is no silent success.
    EXPECT_THROW(list->SaveFile(dir.path() + "/missing/platform"), std::system_error);
}

TEST(DataJSON, BadInputLeavesAnEmptyDocument) {
    // The cases are empty text, a cut-off object, plain words, an unclosed array, and two bytes
    // that are not UTF-8.
    const std::string inputs[] = {"", "{", "not json", "[1,2", "\xff\xfe"};
    for (const auto& text : inputs) {
        SCOPED_TRACE(text);
        auto document = DataInterface::GetInstance();
        EXPECT_NO_THROW(document->Parse(text));
        EXPECT_EQ("", document->GetString("interface"));
        EXPECT_FALSE(document->GetBool("enabled"));
        EXPECT_EQ(0, document->Size());
    }
    auto missing = DataInterface::GetInstance();
    EXPECT_NO_THROW(missing->LoadFile("/nonexistent/kelvora/settings"));
    EXPECT_EQ(0, missing->Size());
}

TEST(DataJSON, ListsAreArraysOfText) {
    auto list = DataInterface::GetInstance();
    list->AppendValue("asc");
    list->AppendValue("pcapng");
    EXPECT_EQ(ParseReply(list->Dump()), (nlohmann::json{"asc", "pcapng"}));
    EXPECT_EQ(2, list->Size());
    // An index past the end reads as the text "null", not as an error.
    EXPECT_EQ("null", list->GetElement(5));
}

TEST(DataJSON, DumpSurvivesBytesThatAreNotUtf8) {
    auto document = DataInterface::GetInstance();
    document->Set("device_name", std::string("bad\xff"));
    // ParseReply succeeds only if the dump is valid JSON despite the 0xFF byte in the stored text.
    EXPECT_NO_THROW(ParseReply(document->Dump()));
}

TEST(DataJSON, TextNestedPastTheLimitReadsAsEmpty) {
    const auto Nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto document = DataInterface::GetInstance();
    // Exactly kLimit levels of nesting are kept as given; one level more turns the whole document
    // into null.
    document->Parse(Nested(DocumentDepth::kLimit));
    EXPECT_EQ(document->Dump(), Nested(DocumentDepth::kLimit));
    document->Parse(Nested(DocumentDepth::kLimit + 1));
    EXPECT_EQ(document->Dump(), "null");
    // The thousand brackets sit inside a string literal, so they add no depth and the array holds
    // one element.
    document->Parse("[\"" + std::string(1000, '[') + "{\\\"\"]");
    EXPECT_EQ(document->Size(), 1) << "brackets in a string do not nest";

    // What overflowed the stack on its way out before.
    kelvora::test::TempDir dir;
    // A hundred thousand levels read through LoadFile or given to AppendObject also end as null
    // and do not crash.
    kelvora::test::WriteFile(dir.path() + "/settings", Nested(100000));
    auto loaded = DataInterface::GetInstance();
    loaded->LoadFile(dir.path() + "/settings");
    EXPECT_EQ(loaded->Dump(), "null");
    auto list = DataInterface::GetInstance();
    list->AppendObject(Nested(100000));
    EXPECT_EQ(list->Dump(), "[null]");
}
