// The log-safe copy of JSON texts: secret members' values are masked at any
// depth and in any case, everything else is kept, and what is not JSON is
// never echoed.
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_mask.h"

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

// Every member that holds a secret in the device's documents, found by reading
// the members the code reads and writes, each masked where it occurs.
TEST(JsonMask, EverySecretMemberOfTheDevicesDocumentsIsMasked)
{
    struct Row {
        const char* name;
        const char* where;
    } rows[] = {
        {"token", "Wi-Fi and LAN enrolment, storage configuration, ICE server list"},
        {"passwd", "LAN Wi-Fi configuration, work-state record"},
        {"pwd", "camera protocol orders"},
        {"password", "streaming gateway order"},
        {"ap_passwd", "base record: the access point's password"},
        {"key", "activation record: the cloud key"},
        {"lckey", "activation record: the local key"},
        {"secKey", "activation answer"},
        {"localKey", "activation answer"},
        {"auth_key", "base record: the device's authorisation key"},
        {"authKey", "device configuration"},
        {"reg_key", "work-state record: the registration key"},
        {"sk", "storage configuration: the secret access key"},
        {"encryptKey", "storage configuration, picture keys"},
        {"encrypt_key_value", "cloud-storage key record"},
        {"p2pKey", "P2P credentials"},
        {"crcKey", "P2P credentials"},
        {"initStr", "P2P credentials"},
        {"wakeupServerKey", "P2P credentials"},
        {"username", "relay token, ICE servers, streaming gateway order"},
        {"credential", "relay token, ICE servers"},
        {"icePassword", "live-view token"},
        {"aesKey", "live-view token"},
        {"sdp", "signalling offer and answer: carries the media key and ICE password"},
        {"auth", "browser offer: the caller's authorisation"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.where);
        const std::string name = r.name;
        EXPECT_EQ(R"({")" + name + R"(":"******","id":"kept"})",
                  masked(R"({")" + name + R"(":"s3cr3t","id":"kept"})"));
        EXPECT_EQ(R"({"a":[{")" + name + R"(":"******"}]})", masked(R"({"a":[{")" + name + R"(":7}]})"));
        EXPECT_TRUE(json_mask_is_secret_name(r.name)) << name;
    }
    // Names that hold no secret stay shown.
    for (const char* kept : {"ak", "devId", "uuid", "productKey", "sign", "candidate", "ssid", "encKeyMd5"}) {
        EXPECT_FALSE(json_mask_is_secret_name(kept)) << kept;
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
