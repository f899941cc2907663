// The encryptor's key: where it comes from (store or cloud), what the cloud
// may answer, its life across a restart, the MD5 check, and a key swap while
// slices are being encrypted.
#include "encryptor_env.h"

#include "base/crypto/aes.h"
#include "common/hex.h"
#include "common/near_miss.h"
#include "common/wait_until.h"
#include "media/cloud_calls/media_cloud.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

namespace encryptor_key_test
{

namespace
{

using media_test::Bytes;
using media_test::CloudEnv;
using media_test::kCloudErrorCode;
using media_test::KeyAnswer;
using media_test::to_bytes;

const Bytes kIv = to_bytes("0011223344556677");

// Copies ENCRYPTOR_KEY_LEN bytes of the key the encryptor currently holds; the tests compare that
// against 16-byte values.
Bytes held_key(const ENCRYPTOR_S* enc)
{
    return Bytes(enc->encryptKey, enc->encryptKey + ENCRYPTOR_KEY_LEN);
}

// What python3-cryptography makes of an Encrypt output under the given key.
std::string python_reads(ENCRYPTOR_S* enc, const Bytes& key, const Bytes& plain)
{
    // Sixteen bytes of headroom cover the padding CBC adds. Encrypt writes the IV it used into iv,
    // and both IV and ciphertext are handed to Python as hex. The caller compares the hex
    // plaintext Python returns against the hex of plain.
    Bytes out(plain.size() + 16);
    std::array<BYTE_T, 16> iv{};
    UINT_T len = 0;
    EXPECT_EQ(enc->Encrypt(plain.data(), static_cast<UINT_T>(plain.size()), out.data(), &len, iv.data()), 0);
    out.resize(len);
    return media_test::py_crypto({"decrypt " + ravu_test::to_hex(key) + " " +
                                  ravu_test::to_hex(iv.data(), 16) + " " + ravu_test::to_hex(out)})[0];
}

TEST(EncryptorKeyPeer, StoreAndCloudAnswersDecideTheKey)
{
    // Stored records of 16 bytes or more are used without a request, and only their first 16 bytes
    // count. A shorter record leads to a fetch. Only a cloud key of exactly 16 characters is
    // accepted. A refusal leaves inited false and the key all zeros, as restart() left it.
    const std::string k16 = "Sixteen-chars-ok";
    const Bytes plain = to_bytes("slice of video");
    struct Row {
        const char* what;
        Bytes stored; // empty: nothing stored
        KeyAnswer answer;
        int want_requests;
        bool want_inited;
        Bytes want_key;
    };
    const std::vector<Row> rows = {
        {"stored 16 makes no call",
         to_bytes("stored-key-16-ch"),
         {KeyAnswer::kKey, k16},
         0,
         true,
         to_bytes("stored-key-16-ch")},
        {"stored 17 uses its first 16",
         to_bytes("stored-key-16-chX"),
         {KeyAnswer::kKey, k16},
         0,
         true,
         to_bytes("stored-key-16-ch")},
        {"stored 15 fetches", to_bytes("stored-key-15-c"), {KeyAnswer::kKey, k16}, 1, true, to_bytes(k16)},
        {"nothing stored, 16 accepted", {}, {KeyAnswer::kKey, k16}, 1, true, to_bytes(k16)},
        {"17 refused", {}, {KeyAnswer::kKey, k16 + "7"}, 1, false, Bytes(16, 0)},
        {"missing refused", {}, {KeyAnswer::kMissing, ""}, 1, false, Bytes(16, 0)},
        {"empty refused", {}, {KeyAnswer::kKey, ""}, 1, false, Bytes(16, 0)},
        {"cloud error", {}, {KeyAnswer::kError, ""}, 1, false, Bytes(16, 0)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh fixture for each row, so no row's stored record, key or request count carries
        // over. Its destructor runs the log check at the end of each iteration.
        CloudEnv env;
        if (!r.stored.empty()) {
            ASSERT_TRUE(env.store_key(r.stored));
        }
        env.answer(r.answer);
        ENCRYPTOR_S* enc = GetEncryptorInstance();
        EXPECT_EQ(env.key_requests(), r.want_requests);
        EXPECT_EQ(enc->inited, r.want_inited ? TRUE : FALSE);
        EXPECT_EQ(held_key(enc), r.want_key);
        if (r.want_inited) {
            // Only rows that hold a key can encrypt, so only they are checked against the Python
            // peer.
            EXPECT_EQ(python_reads(enc, r.want_key, plain), ravu_test::to_hex(plain));
        }
    }
}

TEST(EncryptorKeyPeer, UpdateCodesAndAFailedFetchTriesAgain)
{
    CloudEnv env;
    env.answer({KeyAnswer::kError, ""});
    ENCRYPTOR_S* enc = GetEncryptorInstance();
    EXPECT_FALSE(enc->inited);
    EXPECT_EQ(env.key_requests(), 1);
    OPERATE_RET rc = 0;
    // A failed first fetch writes nothing to the store.
    EXPECT_TRUE(env.stored_key(&rc).empty());
    EXPECT_EQ(rc, OPRT_KVS_KEY_NOT_FOUND);

    env.answer({KeyAnswer::kKey, "second-try-key-1"});
    enc = GetEncryptorInstance(); // the next call fetches again
    // answer() restarted the count, so 1 here means exactly one fetch made by this second call.
    EXPECT_EQ(env.key_requests(), 1);
    EXPECT_TRUE(enc->inited);
    Bytes stored = to_bytes("second-try-key-1");
    // The stored record is the 16 key bytes followed by a NUL, 17 bytes in all.
    stored.push_back(0);
    EXPECT_EQ(env.stored_key(), stored);

    const struct {
        KeyAnswer answer;
        OPERATE_RET want;
    } refused[] = {
        {{KeyAnswer::kKey, "seventeen-chars-X"}, -803},
        {{KeyAnswer::kMissing, ""}, -803},
        {{KeyAnswer::kError, ""}, kCloudErrorCode},
    };
    // Each answer() resets the count, so every UpdateEncryptInfo call must make exactly one
    // request. A refused answer must leave both the held key and the stored record as they were.
    for (const auto& r : refused) {
        env.answer(r.answer);
        EXPECT_EQ(enc->UpdateEncryptInfo(), r.want);
        EXPECT_EQ(env.key_requests(), 1);
        EXPECT_EQ(held_key(enc), to_bytes("second-try-key-1")) << "a refused answer changed the key";
        EXPECT_EQ(env.stored_key(), stored);
    }
}

TEST(EncryptorKeyPeer, ShortKeyIsPaddedWithZerosAndSurvivesARestart)
{
    CloudEnv env;
    env.answer({KeyAnswer::kKey, "long-old-key-abc"});
    ENCRYPTOR_S* enc = GetEncryptorInstance();
    ASSERT_TRUE(enc->inited);
    env.answer({KeyAnswer::kKey, "ten-chars!"});
    // The 10-character key replaces a full 16-character key, so any leftover bytes of the old key
    // would show up in positions 10 to 15.
    ASSERT_EQ(enc->UpdateEncryptInfo(), 0);

    Bytes want = to_bytes("ten-chars!");
    want.resize(16, 0); // zeros, not the old key's tail
    EXPECT_EQ(held_key(enc), want);
    Bytes stored = want;
    stored.push_back(0);
    EXPECT_EQ(env.stored_key(), stored);
    const Bytes plain = to_bytes("what the recorder uploads");
    EXPECT_EQ(python_reads(enc, want, plain), ravu_test::to_hex(plain));

    // After the restart the cloud only errs, so a working encryptor with zero requests proves that
    // the key came from the 17-byte stored record.
    env.restart();
    env.answer({KeyAnswer::kError, ""});
    enc = GetEncryptorInstance();
    EXPECT_EQ(env.key_requests(), 0);
    EXPECT_TRUE(enc->inited);
    EXPECT_EQ(python_reads(enc, want, plain), ravu_test::to_hex(plain));
}

TEST(EncryptorKeyPeer, Md5CheckKeepsAMatchingKeyAndRefetchesOtherwise)
{
    CloudEnv env;
    env.answer({KeyAnswer::kError, ""});
    ENCRYPTOR_S* enc = GetEncryptorInstance();
    ASSERT_FALSE(enc->inited);
    const BYTE_T* any_md5 = reinterpret_cast<const BYTE_T*>("00000000000000000000000000000000");
    // With no key held, the check returns -1 but still makes one request.
    EXPECT_EQ(enc->CheckAndUpdateEncKey(any_md5), -1);
    EXPECT_EQ(env.key_requests(), 1);

    env.answer({KeyAnswer::kKey, "md5-checked-key!"});
    enc = GetEncryptorInstance();
    ASSERT_TRUE(enc->inited);
    // Python returns the MD5 of each key as a 32-character hex string, and that text is what
    // CheckAndUpdateEncKey is given.
    const auto md5s = media_test::py_crypto({"md5 " + ravu_test::to_hex(to_bytes("md5-checked-key!")),
                                             "md5 " + ravu_test::to_hex(to_bytes("the-next-key-000"))});
    env.answer({KeyAnswer::kKey, "the-next-key-000"});
    EXPECT_EQ(enc->CheckAndUpdateEncKey(reinterpret_cast<const BYTE_T*>(md5s[0].c_str())), 0);
    EXPECT_EQ(env.key_requests(), 0) << "a matching digest fetched";
    EXPECT_EQ(held_key(enc), to_bytes("md5-checked-key!"));

    EXPECT_EQ(enc->CheckAndUpdateEncKey(reinterpret_cast<const BYTE_T*>(md5s[1].c_str())), 0);
    EXPECT_EQ(env.key_requests(), 1);
    EXPECT_EQ(held_key(enc), to_bytes("the-next-key-000"));
    // Once the new key is held, its own digest causes no fetch, so the count stays at 1.
    EXPECT_EQ(enc->CheckAndUpdateEncKey(reinterpret_cast<const BYTE_T*>(md5s[1].c_str())), 0);
    EXPECT_EQ(env.key_requests(), 1);
    // A digest that is almost the held key's is another key's: each fetches.
    int fetched = 1;
    for (const auto& m : ravu_test::near_misses(md5s[1])) {
        SCOPED_TRACE(m.kind);
        // Each near miss must trigger a fetch. The double still answers the same key, so the held
        // key stays the same while the count goes up by one each time.
        EXPECT_EQ(enc->CheckAndUpdateEncKey(reinterpret_cast<const BYTE_T*>(m.value.c_str())), 0);
        EXPECT_EQ(env.key_requests(), ++fetched);
        EXPECT_EQ(held_key(enc), to_bytes("the-next-key-000"));
    }

    // A failed refetch returns its code; the held key stays in use.
    env.answer({KeyAnswer::kError, ""});
    EXPECT_EQ(enc->CheckAndUpdateEncKey(any_md5), kCloudErrorCode);
    // encryptKeyUpdated stays TRUE even though the refetch failed.
    EXPECT_TRUE(enc->encryptKeyUpdated);
    EXPECT_EQ(held_key(enc), to_bytes("the-next-key-000"));
}

// A refetch that hangs on the network (the double holds its answer 20 s)
// holds up no frame: Encrypt goes on under the held key meanwhile, and the
// fetched key takes over once the answer comes.
TEST(EncryptorKeyPeer, FramesAreNotHeldUpByAHangingRefetch)
{
    CloudEnv env;
    env.answer({KeyAnswer::kKey, "the-first-key-00"});
    ENCRYPTOR_S* enc = GetEncryptorInstance();
    ASSERT_TRUE(enc->inited);
    env.answer({KeyAnswer::kKey, "the-second-key-0"});
    // The 20-second hold applies only to the next key request. The "ffff..." digest must match
    // neither key's MD5 so that the check refetches.
    env.hold_next_answer(20000);
    std::atomic<bool> checked{false};
    std::thread check([&] {
        enc->CheckAndUpdateEncKey(reinterpret_cast<const BYTE_T*>("ffffffffffffffffffffffffffffffff"));
        checked = true;
    });
    // Waiting for the recorded request makes sure the refetch is in flight before the frame is
    // encrypted.
    ASSERT_TRUE(ravu_test::wait_until([&] { return env.key_requests() == 1; }));
    const Bytes plain(64, 0x5a);
    EXPECT_EQ(python_reads(enc, to_bytes("the-first-key-00"), plain), ravu_test::to_hex(plain));
    // The frame, encrypted and decrypted by Python under the first key, must finish while the
    // check thread is still blocked.
    EXPECT_FALSE(checked.load()) << "the frame waited for the refetch";
    check.join(); // the held answer may have outlasted the client's wait
    // An answered refetch puts its key in place for the next frames.
    env.answer({KeyAnswer::kKey, "the-second-key-0"});
    EXPECT_EQ(enc->CheckAndUpdateEncKey(reinterpret_cast<const BYTE_T*>("ffffffffffffffffffffffffffffffff")),
              0);
    EXPECT_EQ(held_key(enc), to_bytes("the-second-key-0"));
    EXPECT_EQ(python_reads(enc, to_bytes("the-second-key-0"), plain), ravu_test::to_hex(plain));
}

// Four threads encrypt while a fifth swaps the key through the MD5 check:
// every slice decrypts under the old key or the new one, never a mix.
TEST(EncryptorKeyConcurrency, EverySliceDecryptsUnderOneWholeKey)
{
    CloudEnv env;
    // The swaps come from an in-process answer: hundreds of round trips to
    // the double would only slow the race down.
    static std::atomic<int> fetches{0};
    // The callbacks are captureless lambdas, which lets them convert to plain function pointers;
    // that is why the counter is a static rather than a captured local. The fetch made by
    // GetEncryptorInstance takes the first key, and each later fetch switches to the other. These
    // keys never pass through answer(), so the destructor's log check does not cover them.
    static const MEDIA_CLOUD_CALLS_S kAlternating = {
        [](cJSON** result) -> OPERATE_RET {
            *result = cJSON_CreateObject();
            cJSON_AddStringToObject(*result, "encryptKey",
                                    fetches.fetch_add(1) % 2 == 0 ? "AAAAAAAAAAAAAAAA" : "bbbbbbbbbbbbbbbb");
            return 0;
        },
        [](const CHAR_T*, const CHAR_T*) -> OPERATE_RET { return -1; }};
    media_cloud_set_calls(&kAlternating);
    const std::string a = "AAAAAAAAAAAAAAAA";
    const std::string b = "bbbbbbbbbbbbbbbb";
    ENCRYPTOR_S* enc = GetEncryptorInstance();
    ASSERT_TRUE(enc->inited);

    struct Slice {
        Bytes iv;
        Bytes cipher;
    };
    const Bytes plain(64, 0x42);
    std::atomic<bool> stop{false};
    std::array<std::vector<Slice>, 4> slices;
    std::vector<std::thread> workers;
    for (auto& mine : slices) {
        // Each worker appends only to its own vector, so no lock is needed. A slice is kept only
        // when Encrypt returns 0.
        workers.emplace_back([&, out = &mine] {
            while (!stop.load()) {
                Slice s{Bytes(16), Bytes(plain.size() + 16)};
                UINT_T len = 0;
                if (enc->Encrypt(plain.data(), static_cast<UINT_T>(plain.size()), s.cipher.data(), &len,
                                 s.iv.data()) == 0) {
                    s.cipher.resize(len);
                    out->push_back(std::move(s));
                }
            }
        });
    }
    const BYTE_T* wrong = reinterpret_cast<const BYTE_T*>("ffffffffffffffffffffffffffffffff");
    // Each check with a digest matching neither key refetches and so swaps the key: 200 swaps
    // while the workers run.
    for (int i = 0; i < 200; ++i) {
        enc->CheckAndUpdateEncKey(wrong);
    }
    stop = true;
    for (auto& w : workers) {
        w.join();
    }
    // The in-process table is removed before the fixture's destructor runs.
    media_cloud_set_calls(nullptr);
    size_t total = 0;
    for (const auto& list : slices) {
        for (const Slice& s : list) {
            bool whole = false;
            for (const std::string& key : {a, b}) {
                // The IV is copied because the decode call takes it as a writable buffer.
                Bytes iv = s.iv;
                Bytes out(s.cipher.size());
                aes128_cbc_decode_raw(s.cipher.data(), static_cast<UINT_T>(s.cipher.size()),
                                      reinterpret_cast<const BYTE_T*>(key.data()), iv.data(), out.data());
                // A slice counts as whole only if, under one key, the padding gives back exactly
                // 64 bytes and those bytes equal the plaintext.
                whole = whole || (aes_get_actual_length(out.data(), static_cast<UINT_T>(out.size())) == 64 &&
                                  Bytes(out.begin(), out.begin() + 64) == plain);
            }
            EXPECT_TRUE(whole) << "a slice under neither key";
            ++total;
        }
    }
    // Guards against a vacuous pass where no worker kept a single slice.
    EXPECT_GT(total, 0u);
}

} // namespace

} // namespace encryptor_key_test
