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
        // A name that merely contains a secret's word is masked too.
        {R"({"tokens":"t","monkey":"m","ak":"kept"})",
         R"({"tokens":"******","monkey":"******","ak":"kept"})"},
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
    // A decrypted text keeps its pad after the object: the object is still
    // read, and what follows it is counted, never shown.
    const std::string padded = std::string(R"({"localKey":"k"})") + std::string(16, '\x10');
    CHAR_T* out = json_mask_secrets_n(padded.data(), static_cast<UINT_T>(padded.size()));
    ASSERT_NE(nullptr, out);
    EXPECT_STREQ(R"({"localKey":"******"}<16 more bytes>)", out);
    Free(out);
    EXPECT_EQ(nullptr, json_mask_secrets(nullptr));
}

// The rule over names: every camel, snake and upper-case form of a secret's
// word is masked, wherever the word stands in the name.
TEST(JsonMask, NamesThatSayTheyHoldASecretAreMasked)
{
    for (const char* name : {"secret",      "clientSecret", "client_secret",  "SECRET",      "pass",
                             "p2pPassword", "p2p_passwd",   "passPhrase",     "PASSWORD",    "pwd",
                             "userPwd",     "user_pwd",     "token",          "accessToken", "refresh_token",
                             "tokens",      "psk",          "wifiPsk",        "wifi_psk",    "PSK",
                             "credential",  "credentials",  "turnCredential", "key",         "keys",
                             "localKey",    "local_key",    "LOCAL-KEY",      "sessionKey",  "session_key",
                             "SessionKey",  "lckey",        "apiKey",         "monkey",      "username",
                             "userName",    "user_name",    "initStr",        "init_str",    "sk",
                             "SK",          "sdp",          "auth",           "Auth"}) {
        EXPECT_TRUE(json_mask_is_secret_name(name)) << name;
        EXPECT_EQ(std::string(R"({"x":{")") + name + R"(":"******"},"y":1})",
                  masked(std::string(R"({"x":{")") + name + R"(":"HS-v"},"y":1})"))
            << name;
    }
    // Names that hold no secret stay shown; keyframe and the product's public
    // id contain a secret's word but hold none.
    for (const char* kept :
         {"ak", "devId", "uuid", "ssid", "sign", "t", "dps", "cid", "skip", "task", "disk", "author",
          "authority", "productKey", "product_key", "keyframe", "passive", "encKeyMd5", "httpsPSKUrl"}) {
        EXPECT_FALSE(json_mask_is_secret_name(kept)) << kept;
    }
}

// Credentials by another word: an HTTP authorisation, a cookie, a bearer
// grant, a PIN or one-time code. The short words count only as words of their
// own (at '_', '-', '.', a capital or a digit), so names that merely contain
// the letters stay shown; a session's id, a signature and a data point's
// signal name hold no credential and stay shown too.
TEST(JsonMask, CredentialsByAnotherWordAreMasked)
{
    struct Row {
        const char* name;
        bool secret;
    } rows[] = {
        {"authorization", true},
        {"Authorization", true},
        {"proxy_authorization", true},
        {"Proxy-Authorization", true},
        {"authorize", true},
        {"cookie", true},
        {"Cookie", true},
        {"set-cookie", true},
        {"cookies", true},
        {"sessionCookie", true},
        {"bearer", true},
        {"bearerGrant", true},
        {"auth", true},
        {"AUTH", true},
        {"authHeader", true},
        {"x-auth", true},
        {"auth2", true},
        {"pin", true},
        {"PIN", true},
        {"pinCode", true},
        {"PINCode", true},
        {"pin_code", true},
        {"pincode", true},
        {"doorPin", true},
        {"door_pin", true},
        {"unlock.pin", true},
        {"pin2", true},
        {"pins", true},
        {"otp", true},
        {"smsOtp", true},
        // Innocent names holding the letters.
        {"ping", false},
        {"pinned", false},
        {"mapping", false},
        {"spinner", false},
        {"opinion", false},
        {"shipping", false},
        {"typing", false},
        {"pinyin", false},
        {"author", false},
        {"authority", false},
        {"authorName", false},
        {"oauthority", false},
        {"hotpot", false},
        {"otpMode", true},
        {"session", false},
        {"sessionId", false},
        {"sessionid", false},
        {"signature", false},
        {"sign", false},
        {"signal", false},
        // Named on purpose as shown.
        {"productKey", false},
        {"encKeyMd5", false},
        {"passive", false},
        {"httpsPSKUrl", false},
        {"keyframe", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.secret ? TRUE : FALSE, json_mask_is_secret_name(r.name)) << r.name;
        const std::string in = std::string(R"({"a":[{")") + r.name + R"(":"HS-v"}],"id":"kept"})";
        const std::string shown = masked(in);
        EXPECT_EQ(r.secret, shown.find("HS-v") == std::string::npos) << shown;
        EXPECT_NE(std::string::npos, shown.find(R"("id":"kept")")) << shown;
    }
}

// The copy is the bytes that came: spacing, escapes and every member as sent,
// never what a parser made of them; only secret values are replaced.
TEST(JsonMask, CopyIsTheBytesThatCameWithSecretsMasked)
{
    struct Row {
        const char* in;
        const char* want;
    } rows[] = {
        // A name with an escaped NUL reads "241" to the parser; the log shows what came.
        {R"({"dps":{"241\u0000":true},"t":5})", R"({"dps":{"241\u0000":true},"t":5})"},
        {R"({"dps":{"24\u00001":true}})", R"({"dps":{"24\u00001":true}})"},
        {R"({ "a" : 1 ,"b":[ 1, 2 ] })", R"({ "a" : 1 ,"b":[ 1, 2 ] })"},
        {R"({"241":true,"241":false})", R"({"241":true,"241":false})"},
        {R"({"n":1.50,"e":1E3})", R"({"n":1.50,"e":1E3})"},
        // Secrets behind escapes, a NUL, spacing, a repeat, at depth and whole.
        {R"({"pass\u0000x":"HS-1","local\u005fkey":"HS-2"})",
         R"({"pass\u0000x":"******","local\u005fkey":"******"})"},
        {R"({"sdp\u0000":"HS-3"})", R"({"sdp\u0000":"******"})"},
        {R"({"psk" :  "HS-4" , "psk":"HS-5"})", R"({"psk" :  "******" , "psk":"******"})"},
        {R"({"a":[{"b":{"sessionKey":{"x":["HS-6",{"y":"}"}]}}}],"z":"k"})",
         R"({"a":[{"b":{"sessionKey":"******"}}],"z":"k"})"},
        {R"({"token":"a\"b,\"c","id":"d"})", R"({"token":"******","id":"d"})"},
        // A session's server lists keep their form; the credentials inside are masked.
        {R"({"ice_token":[{"urls":"turn:x","username":"HS-8","credential":"HS-9"}],"udp_token":{"token":"HS-10"}})",
         R"({"ice_token":[{"urls":"turn:x","username":"******","credential":"******"}],"udp_token":{"token":"******"}})"},
        // A value that reads like a name is not one.
        {R"({"id":"pass","v":["token","x"]})", R"({"id":"pass","v":["token","x"]})"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.want, masked(r.in)) << r.in;
    }
    // Bytes after the document are counted, not shown.
    EXPECT_EQ(R"({"a":1}<15 more bytes>)", masked(R"({"a":1} {"pass":"HS-7"})"));
}
