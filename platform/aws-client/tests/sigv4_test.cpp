/*
 * Checks request signing against three kinds of evidence: published vectors, hand-written
 * intermediate strings and signatures computed by botocore at run time. compute_signature returns
 * the parts of a signature, which lets the tests look at the canonical request and the string to
 * sign, while sign_request changes the headers of the request it is given. Times are passed in
 * with the signing parameters, so the results do not depend on the clock. The URL splitter, Base64
 * and SHA-1 helpers are tested on their own.
 */
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "halvion/awsc/crypto.hpp"
#include "halvion/awsc/sigv4.hpp"

using namespace halvion::awsc;

namespace {

// The suite's signatures are valid for exactly these credentials and the parameters below;
// changing either invalidates the expected strings.
const Credentials kSuiteCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt, std::nullopt};
// 2015-08-30T12:36:00Z, the time of AWS's published signing test suite.
const SigningParams kSuiteParams{"us-east-1", "service", DateTime::from_secs(1440938160)};

// Holds a request and the complete header value expected for it, so the credential scope and the
// list of signed headers are checked along with the signature.
struct Vector {
  const char* name;
  HttpRequest request;
  const char* authorization;
};

}  // namespace

TEST(SigV4, PublishedSuiteVectors) {
  const Vector vectors[] = {
      {"get-vanilla",
       {"GET", "https://example.amazonaws.com/", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, ""},
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=host;x-amz-date, "
       "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla",
       {"POST", "https://example.amazonaws.com/", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, ""},
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=host;x-amz-date, "
       "Signature=5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-slash-pointless-dot",
       {"GET", "https://example.amazonaws.com/./example", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, ""},
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=host;x-amz-date, "
       "Signature=ef75d96142cf21edca26f06005da7988e4f8dc83a165a80865db7089db637ec5"},
      {"post-x-www-form-urlencoded",
       {"POST", "https://example.amazonaws.com/",
        {{"Content-Type", "application/x-www-form-urlencoded"}, {"Host", "example.amazonaws.com"},
         {"X-Amz-Date", "20150830T123600Z"}},
        "Param1=value1"},
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date, "
       "Signature=ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
  };
  // The requests already carry Host and X-Amz-Date, as the suite gives them, and nothing is added
  // before signing. In the last vector Content-Type is signed too and sorts before host.
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(compute_signature(v.request, kSuiteCreds, kSuiteParams).authorization, v.authorization);
  }
}

// Compares the intermediate strings of get-vanilla. When a vector above fails, this shows whether
// the canonical request, the string to sign or a later step went wrong.
TEST(SigV4, CanonicalRequestOfGetVanilla) {
  HttpRequest r{"GET", "https://example.amazonaws.com/", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, ""};
  auto parts = compute_signature(r, kSuiteCreds, kSuiteParams);
  // The empty line after the path is the query string, which this URL lacks. The next empty line
  // closes the header block, and the hash of the body comes last.
  EXPECT_EQ(parts.canonical_request,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The third line is the scope: day, region, service and a fixed ending. The last line is the
  // hash of the canonical request, so any change there shows up here as well.
  EXPECT_EQ(parts.string_to_sign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

TEST(SigV4, QueryIsSortedAndReencodedAndHeadersCollapsed) {
  HttpRequest r{"GET", "https://example.amazonaws.com/a%20b?b=2&a=%7E1&a=0&flag",
                {{"X-Amz-Date", "20150830T123600Z"}, {"My-Header", "  a   b  "}, {"user-agent", "x"}}, ""};
  auto parts = compute_signature(r, kSuiteCreds, kSuiteParams);
  // The path is encoded once more, so %20 becomes %2520, while query values are decoded first and
  // %7E1 becomes ~1. Pairs sort by name, then value, putting a=0 before a=~1, and a bare flag
  // gains an equals sign. Cutting at the first empty line leaves out the signed names and the body
  // hash; this works because the query is not empty.
  EXPECT_EQ(parts.canonical_request.substr(0, parts.canonical_request.find("\n\n")),
            "GET\n/a%2520b\na=0&a=~1&b=2&flag=\nhost:example.amazonaws.com\nmy-header:a b\nx-amz-date:20150830T123600Z");
  // The host is signed although the request has no Host header, so it comes from the URL. The
  // user-agent header is left out.
  EXPECT_EQ(parts.signed_headers, "host;my-header;x-amz-date");
}

TEST(SigV4, SignRequestAddsDateTokenAndReplacesOldAuthorization) {
  HttpRequest r{"POST", "http://127.0.0.1:8123/", {{"Authorization", "stale"}, {"Content-Type", "application/x-amz-json-1.1"}}, "{}"};
  // A copy, so the token added here does not reach the other tests that use the shared
  // credentials.
  Credentials creds = kSuiteCreds;
  creds.session_token = "TOKEN";
  sign_request(r, creds, kSuiteParams);
  int auth = 0;
  for (auto& [k, v] : r.headers) {
    if (k == "Authorization") {
      ++auth;
      // The comma at the end of the searched text makes sure that no further name follows the
      // security token.
      EXPECT_NE(v.find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token,"), std::string::npos) << v;
    }
  }
  // The stale header must have been replaced: a second Authorization would make the count 2.
  EXPECT_EQ(auth, 1);
  // A response is built around the request's headers just to borrow its header lookup, which
  // ignores case, as the differently spelled names below show.
  HttpResponse view{200, r.headers, ""};
  EXPECT_EQ(view.header("x-amz-security-token"), "TOKEN");
  EXPECT_EQ(view.header("X-AMZ-DATE"), "20150830T123600Z");
}

TEST(SigV4, UrlSplitting) {
  // Scheme and host come back in lower case, while the path keeps its spelling and the fragment is
  // dropped.
  auto u = split_url("HTTP://LocalHost:8080/path/x?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->path, "/path/x");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->host_header(), "localhost:8080");
  // The default port of the scheme is left out of the Host value, whereas 8080 above stays in it.
  EXPECT_EQ(split_url("https://sts.amazonaws.com:443")->host_header(), "sts.amazonaws.com");
  EXPECT_FALSE(split_url("no-scheme"));
  // User information before the host is refused, and so is a port above 65535 on the next line.
  EXPECT_FALSE(split_url("https://user@host/"));
  EXPECT_FALSE(split_url("https://host:99999/"));
}

// The same requests signed by botocore (Debian's python3-botocore) with fixed credentials and
// time must carry the same Authorization header.
TEST(SigV4, MatchesBotocore) {
  // Tries the import in the same interpreter that runs the scripts below; a nonzero status skips
  // the test.
  if (std::system("/usr/bin/python3 -c 'import botocore.auth' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-botocore is not installed";
  struct Case {
    HttpRequest request;
    Credentials creds;
    SigningParams params;
  };
  // The cases vary what enters a signature: with and without a session token, a query holding an
  // encoded space, an empty body, and a host with its own port.
  const Case cases[] = {
      {{"POST", "https://secretsmanager.eu-west-1.amazonaws.com/",
        {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "secretsmanager.ListSecrets"}},
        R"({"MaxResults":1,"IncludePlannedDeletion":true})"},
       {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "SESSIONTOKEN", std::nullopt},
       {"eu-west-1", "secretsmanager", DateTime::from_secs(1700000000)}},
      {{"POST", "https://resource-explorer-2.us-east-1.amazonaws.com/ListResources",
        {{"Content-Type", "application/json"}}, R"({"MaxResults":1000})"},
       {"AKIAOTHER", "secret/with+chars", std::nullopt, std::nullopt},
       {"us-east-1", "resource-explorer-2", DateTime::from_secs(1735689599)}},
      {{"GET", "http://127.0.0.1:45678/federation/credentials?role_name=Dev%20Role&account_id=123456789012", {}, ""},
       {"AKID", "SECRET", std::nullopt, std::nullopt},
       {"ap-southeast-2", "sso", DateTime::from_secs(1600000000)}},
      {{"POST", "https://sts.us-east-2.amazonaws.com/", {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
        "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fx&RoleSessionName=s"},
       {"AKID2", "S2", "TOK2", std::nullopt},
       {"us-east-2", "sts", DateTime::from_secs(1234567890)}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.url);
    HttpRequest ours = c.request;
    // Signs a copy, because the script below has to start from the unsigned headers of the case.
    sign_request(ours, c.creds, c.params);
    HttpResponse view{0, ours.headers, ""};

    // The counter gives each case its own pair of files, which stay behind for looking into a
    // failure.
    auto dir = std::string(HALVION_BINARY_DIR) + "/sigv4_botocore_" + std::to_string(i++);
    // The body travels in a file, so the quotes in the JSON bodies need no escaping inside the
    // script.
    std::ofstream(dir + ".body", std::ios::binary) << c.request.body;
    std::string headers_py = "{";
    // Headers are pasted between single quotes without escaping, so a new case must not use a
    // quote or a backslash in them. The same holds for the URL and credentials.
    for (auto& [k, v] : c.request.headers) headers_py += "'" + k + "': '" + v + "',";
    headers_py += "}";
    std::ofstream py(dir + ".py");
    // The script builds the same request in botocore, replaces the datetime module its signer sees
    // so that utcnow returns the time of the case, and prints the resulting Authorization header.
    py << "import datetime, sys\n"
          "from unittest import mock\n"
          "from botocore.auth import SigV4Auth\n"
          "from botocore.awsrequest import AWSRequest\n"
          "from botocore.credentials import Credentials\n"
          "body = open(sys.argv[1], 'rb').read()\n"
       << "req = AWSRequest(method='" << c.request.method << "', url='" << c.request.url << "', data=body, headers="
       << headers_py << ")\n"
       << "creds = Credentials('" << c.creds.access_key_id << "', '" << c.creds.secret_access_key << "', "
       << (c.creds.session_token ? "'" + *c.creds.session_token + "'" : "None") << ")\n"
       << "when = datetime.datetime.utcfromtimestamp(" << c.params.time.secs() << ")\n"
       << "with mock.patch('botocore.auth.datetime') as dt:\n"
          "    dt.datetime.utcnow.return_value = when\n"
       << "    SigV4Auth(creds, '" << c.params.service << "', '" << c.params.region << "').add_auth(req)\n"
       << "print(req.headers['Authorization'])\n";
    // Flushes the script to disk before the interpreter opens it; the stream would otherwise stay
    // open until the end of the loop body.
    py.close();
    std::string cmd = "/usr/bin/python3 " + dir + ".py " + dir + ".body";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[1024];
    std::string out;
    while (fgets(buf, sizeof buf, p)) out += buf;
    // pclose gives the exit status of the script, so an exception in Python fails here and not as
    // a confusing mismatch below.
    ASSERT_EQ(pclose(p), 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    EXPECT_EQ(view.header("Authorization"), out);
  }
}

// The lengths from zero to four cover each form of padding. The last value is given an explicit
// length because it contains a zero byte, which would otherwise end the string.
TEST(Crypto, Base64RoundTripsAndSha1) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\x10", 3), "/wAQ"}};
  for (auto& [raw, enc] : cases) {
    EXPECT_EQ(base64_encode(raw), enc);
    std::string back;
    ASSERT_TRUE(base64_decode(enc, back));
    EXPECT_EQ(back, raw);
  }
  std::string junk;
  // A character outside the alphabet makes decoding fail; it is not skipped.
  EXPECT_FALSE(base64_decode("ab*c", junk));
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}
