// The log-safe copy of JSON texts: secret members' values are masked at any
// depth and in any case, everything else is kept, and what is not JSON is
// never echoed.
#include "base/mem/mem_pool.h"
#include "base/util/json_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

std::string masked(const std::string& text)
{
    CHAR_T* out = json_mask_secrets(text.c_str());
    std::string s = out != nullptr ? out : "<null>";
    Free(out);
    return s;
}

} // namespace

TEST(JsonMask, SecretsMaskedEverythingElseKept)
{
    struct Row {
        const char* in;
        const char* want;
    } rows[] = {
        {R"({"token":"abc","region":"EU"})", R"({"token":"******","region":"EU"})"},
        {R"({"PassWord":"x","Pwd":"y","passwd":"z"})",
         R"({"PassWord":"******","Pwd":"******","passwd":"******"})"},
        {R"({"result":{"secKey":"k1","localKey":"k2","devId":"d"},"t":5})",
         R"({"result":{"secKey":"******","localKey":"******","devId":"d"},"t":5})"},
        {R"({"list":[{"sk":"s","ak":"a"},{"encryptKey":"e","authKey":"f","key":7}]})",
         R"({"list":[{"sk":"******","ak":"a"},{"encryptKey":"******","authKey":"******","key":"******"}]})"},
        {R"({"token":{"nested":"whole value"}})", R"({"token":"******"})"},
        {R"({"tokens":"kept","monkey":"kept"})", R"({"tokens":"kept","monkey":"kept"})"},
        {R"({"ices":[{"urls":"turn:x","username":"u","credential":"c"}],"session":{"aesKey":"a","icePassword":"p"}})",
         R"({"ices":[{"urls":"turn:x","username":"******","credential":"******"}],"session":{"aesKey":"******","icePassword":"******"}})"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.want, masked(r.in)) << r.in;
    }
}

TEST(JsonMask, TextThatIsNotJsonIsNotEchoed)
{
    EXPECT_EQ("<9 bytes, not JSON>", masked("token=abc"));
    // A decrypted text keeps its pad after the object: the object is still read.
    const std::string padded = std::string(R"({"localKey":"k"})") + std::string(16, '\x10');
    CHAR_T* out = json_mask_secrets_n(padded.data(), static_cast<UINT_T>(padded.size()));
    ASSERT_NE(nullptr, out);
    EXPECT_STREQ(R"({"localKey":"******"})", out);
    Free(out);
    EXPECT_EQ(nullptr, json_mask_secrets(nullptr));
}
