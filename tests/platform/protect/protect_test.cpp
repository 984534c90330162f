#include "platform/protect/protect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "platform/log/log.h"

namespace pp = platform::protect;

namespace {

std::vector<std::byte> bytes(std::string_view s)
{
    const auto b = std::as_bytes(std::span(s.data(), s.size()));
    return {b.begin(), b.end()};
}

// Each test has its own user folder (XDG_CONFIG_HOME) in a temporary directory; log lines go nowhere.
class ProtectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx_protect_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char* v = std::getenv("XDG_CONFIG_HOME");
        saved_xdg_ = v ? std::optional<std::string>(v) : std::nullopt;
        use_user("alice");
        log_ = std::tmpfile();
        saved_log_ = g_log_file.exchange(log_);
    }
    void TearDown() override
    {
        g_log_file = saved_log_;
        std::fclose(log_);
        if (saved_xdg_)
            setenv("XDG_CONFIG_HOME", saved_xdg_->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    void use_user(const std::string& name) { setenv("XDG_CONFIG_HOME", (dir_ + "/" + name).c_str(), 1); }

    std::string dir_;
    std::optional<std::string> saved_xdg_;
    FILE* log_ = nullptr;
    FILE* saved_log_ = nullptr;
};

TEST_F(ProtectTest, RoundTripMakesAPrivateKeyOnFirstUse)
{
    EXPECT_EQ(pp::key_path(), dir_ + "/alice/kalvex/protect.key");
    for (const std::string& text : {std::string(), std::string("A"), std::string("AB12CD34"), std::string(5000, 'z')}) {
        std::vector<std::byte> blob, plain;
        ASSERT_EQ(pp::protect(bytes(text), blob), platform::kErrSuccess);
        EXPECT_EQ(blob.size(), text.size() + pp::kBlobOverhead);
        EXPECT_EQ(blob[0], pp::kBlobVersion);
        ASSERT_EQ(pp::unprotect(blob, plain), platform::kErrSuccess);
        EXPECT_EQ(plain, bytes(text));
    }
    struct stat st {};
    ASSERT_EQ(stat(pp::key_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(stat((dir_ + "/alice/kalvex").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A fresh nonce each time: the same code never gives the same blob.
    std::vector<std::byte> a, b;
    pp::protect(bytes("AB12CD34"), a);
    pp::protect(bytes("AB12CD34"), b);
    EXPECT_NE(a, b);
}

TEST_F(ProtectTest, DamagedBlobsFailCleanly)
{
    std::vector<std::byte> blob;
    ASSERT_EQ(pp::protect(bytes("AB12CD34"), blob), platform::kErrSuccess);
    const std::vector<std::byte> sentinel = bytes("untouched");
    auto expect_rejected = [&](const std::vector<std::byte>& bad, const std::string& what) {
        std::vector<std::byte> plain = sentinel;
        platform::set_last_error(0);
        EXPECT_EQ(pp::unprotect(bad, plain), platform::kErrInvalidData) << what;
        EXPECT_EQ(platform::last_error(), platform::kErrInvalidData) << what;
        EXPECT_EQ(plain, sentinel) << what;
    };
    // Every bit position that carries meaning: version, nonce, data and tag.
    for (size_t i = 0; i < blob.size(); ++i) {
        std::vector<std::byte> bad = blob;
        bad[i] ^= std::byte{0x01};
        expect_rejected(bad, "flipped byte " + std::to_string(i));
    }
    for (size_t n = 0; n < blob.size(); ++n)
        expect_rejected(std::vector<std::byte>(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(n)),
                        "truncated to " + std::to_string(n));
    std::vector<std::byte> longer = blob;
    longer.push_back(std::byte{0});
    expect_rejected(longer, "extended");
}

TEST_F(ProtectTest, AnotherUsersBlobIsNotReadable)
{
    std::vector<std::byte> blob, plain;
    ASSERT_EQ(pp::protect(bytes("AB12CD34"), blob), platform::kErrSuccess);
    use_user("bob");
    EXPECT_EQ(pp::unprotect(blob, plain), platform::kErrFileNotFound);  // bob has no key yet
    std::vector<std::byte> bobs;
    ASSERT_EQ(pp::protect(bytes("x"), bobs), platform::kErrSuccess);
    EXPECT_EQ(pp::unprotect(blob, plain), platform::kErrInvalidData);
    EXPECT_TRUE(plain.empty());
    use_user("alice");
    EXPECT_EQ(pp::unprotect(blob, plain), platform::kErrSuccess);
}

TEST_F(ProtectTest, AKeyOthersCanReadOrADamagedKeyIsRefused)
{
    std::vector<std::byte> blob, plain;
    ASSERT_EQ(pp::protect(bytes("AB12CD34"), blob), platform::kErrSuccess);
    const std::string key = pp::key_path();

    chmod(key.c_str(), 0644);
    EXPECT_EQ(pp::unprotect(blob, plain), platform::kErrAccessDenied);
    EXPECT_EQ(pp::protect(bytes("x"), blob), platform::kErrAccessDenied);

    chmod(key.c_str(), 0600);
    std::ofstream(key, std::ios::trunc) << "short";
    EXPECT_EQ(pp::unprotect(blob, plain), platform::kErrInvalidData);
    EXPECT_TRUE(plain.empty());
}

}  // namespace
