// Sign-in keys that a cache file may hold but that cannot serve: one encrypted with a pass
// phrase (which OpenSSL would ask for on the terminal), and one whose stored public point is not
// its private number's. Both are refused at once as unreadable.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "halvion/awsc/dpop.hpp"
#include "support/sign_in_key.hpp"

using namespace halvion::awsc;
using halvion::awsc::testing::kKey;

namespace {

const std::string kUnreadable = "the cached sign-in key is not a readable private key";

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Pkey read_key(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

// The key in the cache's SEC 1 form, encrypted with `cipher` when one is given.
std::string sec1_pem(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  static unsigned char pass[] = "correct horse";
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, cipher, cipher ? pass : nullptr,
                                           cipher ? static_cast<int>(sizeof pass - 1) : 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// kKey's private number with the public point of another key.
std::string mismatched_pair_pem() {
  auto mine = read_key(kKey);
  Pkey other(EVP_EC_gen("P-256"), EVP_PKEY_free);
  BIGNUM* priv = nullptr;
  unsigned char point[65];
  std::size_t point_len = 0;
  if (!mine || !other || EVP_PKEY_get_bn_param(mine.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1 ||
      EVP_PKEY_get_octet_string_param(other.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len) != 1)
    return {};
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, point_len);
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  bool made = EVP_PKEY_fromdata_init(ctx.get()) == 1 && EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) == 1;
  BN_clear_free(priv);
  if (!made) return {};
  Pkey pair(raw, EVP_PKEY_free);
  return sec1_pem(pair.get());
}

// Reads `pem` in a child process whose controlling terminal is a fresh pseudo-terminal nobody
// types into, and whose standard input is a pipe that stays open: where OpenSSL to ask for a pass
// phrase, the child would wait for ever. The child's exit status: 0 when the key was refused with
// the unreadable-key message, 1 when it was taken or refused otherwise; -1 when it had not ended
// after `limit`, so it was killed.
int read_key_on_a_terminal(const std::string& pem, std::chrono::seconds limit) {
  int in[2];
  if (::pipe(in) != 0) return -2;
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(3);
    // The first terminal a session leader opens becomes its controlling terminal.
    int slave = ::open(::ptsname(master), O_RDWR);
    if (slave < 0) ::_exit(3);
    ::dup2(in[0], 0);
    ::close(in[1]);
    auto key = DpopKey::from_pem(pem);
    ::_exit(!key && key.error() == kUnreadable ? 0 : 1);
  }
  ::close(in[0]);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ::close(in[1]);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(in[1]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

}  // namespace

TEST(DpopKey, KeysThatCannotServeAreRefusedAsUnreadable) {
  auto good = read_key(kKey);
  ASSERT_TRUE(good);
  struct Case {
    const char* name;
    std::string pem;
  };
  const Case cases[] = {
      {"encrypted with a pass phrase (Proc-Type: 4,ENCRYPTED)", sec1_pem(good.get(), EVP_aes_128_cbc())},
      {"its public point is another key's", mismatched_pair_pem()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.pem.empty());
    auto key = DpopKey::from_pem(c.pem);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), kUnreadable);
  }
  EXPECT_NE(cases[0].pem.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  // The same key unencrypted, written the same way, is taken.
  EXPECT_TRUE(DpopKey::from_pem(sec1_pem(good.get())));
}

TEST(DpopKey, AnEncryptedKeyAsksNoTerminalForItsPassPhrase) {
  auto good = read_key(kKey);
  ASSERT_TRUE(good);
  const auto encrypted = sec1_pem(good.get(), EVP_aes_128_cbc());
  ASSERT_FALSE(encrypted.empty());
  EXPECT_EQ(read_key_on_a_terminal(encrypted, std::chrono::seconds(10)), 0);
}
