// Serving the application origin from a table built from tests/fixture_dist by the same
// generator and gperf step as the page's table.
#include "assets/asset_serving.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <sstream>

namespace {

// Atomic because allocations can come from any thread. It only grows, so a test reads it before
// and after the code it measures and compares the difference.
std::atomic<long> allocations{0};

}  // namespace

// Counts every allocation of the test program, so a lookup that allocates is seen.
void* operator new(std::size_t size) {
  // Counted before malloc runs, so an attempt that ends in bad_alloc counts too.
  ++allocations;
  // malloc(0) may return null, which would look like exhausted memory here; asking for one byte
  // gives a zero-sized new its non-null pointer.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replaced new takes its memory from malloc, so both forms of delete must hand it to free. The
// compiler may pick the sized form, which is why it is replaced as well.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velmo::host {
namespace {

// Reads the expected bytes from disk. The key brings its own leading slash, so it is appended
// directly to the folder. A file that can't be opened gives an empty string.
std::string fixtureFile(const std::string& key) {
  // Keys are UTF-8; a narrow path would be read in the system's code page on Windows.
  const std::string path = std::string(VELMO_FIXTURE_DIST) + key;
  // Binary mode keeps line ends as stored; text mode on Windows would change them and the
  // comparison with the served bytes would fail.
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ServingCase {
  const char* name;
  std::string request;
  std::string expectedKey;
};

// Escapes are decoded before the lookup, so "%2F" works as a slash. After the exact key come the
// ".html" and "/index.html" forms, and what still has no file gets the main index. One trailing
// slash is forgiven: "/about.html/" finds "/about.html", while "/about.html//" falls through to
// the index.
TEST(AssetServing, RequestsLandOnTheirFileOrTheIndex) {
  const ServingCase cases[] = {
      {"root", "/", "/index.html"},
      {"empty path", "", "/index.html"},
      {"folder with trailing slash", "/assets/", "/index.html"},
      {"exact file", "/assets/app-1a2b.js", "/assets/app-1a2b.js"},
      {"percent-encoded é", "/velmo_enregistrement_simplifi%C3%A9.png",
       "/velmo_enregistrement_simplifié.png"},
      {"lower-case escape", "/velmo_enregistrement_simplifi%c3%a9.png",
       "/velmo_enregistrement_simplifié.png"},
      {"raw é", "/velmo_enregistrement_simplifié.png", "/velmo_enregistrement_simplifié.png"},
      {"html fallback", "/about", "/about.html"},
      {"folder index fallback", "/guide", "/guide/index.html"},
      {"folder index with slash", "/guide/", "/guide/index.html"},
      {"one trailing slash only", "/about.html/", "/about.html"},
      {"two trailing slashes", "/about.html//", "/index.html"},
      {"missing file", "/nothing-here.js", "/index.html"},
      {"companion handler", "/api/velmo", "/index.html"},
      {"companion service binary", "/velmo-service", "/index.html"},
      {"companion settings", "/velmo-service.embedded.conf", "/index.html"},
      {"companion mail template", "/emails/reminder.mjml", "/index.html"},
      {"companion signing key", "/secret/dkim_private.pem", "/index.html"},
      {"no leading slash", "index.html", "/index.html"},
      {"encoded slash", "/assets%2Fapp-1a2b.js", "/assets/app-1a2b.js"},
      {"climbing out", "/../../etc/passwd", "/index.html"},
      {"encoded climb", "/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
      {"encoded NUL", "/index.html%00.png", "/index.html"},
      {"bad escape kept", "/%zz", "/index.html"},
      {"lone percent", "/%", "/index.html"},
      {"too long", "/" + std::string(5000, 'a'), "/index.html"},
      {"case matters", "/INDEX.HTML", "/index.html"},
  };
  for (const auto& c : cases) {
    const auto served = serveAsset(c.request);
    // A miss must still serve something. ASSERT stops here because the next lines dereference the
    // optional.
    ASSERT_TRUE(served.has_value()) << c.name;
    EXPECT_EQ(served->key, c.expectedKey) << c.name;
    // Comparing the content as well catches a right key that is paired with another file's bytes.
    EXPECT_EQ(std::string(served->bytes.begin(), served->bytes.end()), fixtureFile(c.expectedKey))
        << c.name;
  }
}

TEST(AssetServing, ContentTypesFollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/app-1a2b.js", "text/javascript; charset=utf-8"},
      {"/assets/style.css", "text/css; charset=utf-8"},
      {"/velmo_enregistrement_simplifié.png", "image/png"},
      {"/facebook-og-image.jpg", "image/jpeg"},
      {"/logo.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/site.webmanifest", "application/manifest+json"},
      {"/browserconfig.xml", "application/xml"},
      {"/settings.json", "application/json"},
      {"/long_logo.xcf", "image/x-xcf"},
      {"/page.wasm", "application/wasm"},
      {"/no-extension", "application/octet-stream"},
  };
  // Only the key is passed, so the type must come from its extension; "/no-extension" shows the
  // default for a key without one.
  for (const auto& [key, type] : cases) EXPECT_EQ(contentTypeFor(key), type) << key;
}

TEST(AssetServing, TheTableHoldsEveryFixtureFileAndOnlyThem) {
  const auto keys = allAssetKeys();
  // The number of files in the fixture folder: adding or removing one there means changing this
  // count.
  EXPECT_EQ(keys.size(), 12u);
  for (const auto key : keys) {
    const auto blob = lookupAsset(key);
    ASSERT_TRUE(blob.has_value()) << key;
    // Small or already compressed files can grow a little when compressed. The limit allows less
    // than 64 extra bytes, so a 10-byte file must stay under 74.
    EXPECT_LT(blob->compressedSize, blob->size + 64) << key;
    const auto bytes = decompressAsset(*blob);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), fixtureFile(std::string(key))) << key;
  }
}

TEST(AssetServing, LookupsAllocateNothing) {
  const std::string requests[] = {"/",
                                  "",
                                  "/assets/",
                                  "/velmo_enregistrement_simplifi%C3%A9.png",
                                  "/guide",
                                  "/missing",
                                  std::string(3000, '/')};
  // Read after the request strings are built, since the 3000-character one allocates.
  const long before = allocations.load();
  std::size_t found = 0;
  for (int round = 0; round < 100; ++round) {
    for (const auto& request : requests) found += resolveAsset(request).has_value() ? 1 : 0;
  }
  EXPECT_EQ(allocations.load() - before, 0);
  // 7 requests times 100 rounds: each one must resolve, "/missing" included.
  EXPECT_EQ(found, 700u);
}

TEST(AssetServing, DamagedBytesAreRefusedNotTrusted) {
  auto blob = lookupAsset("/index.html");
  ASSERT_TRUE(blob.has_value());
  // The damage is done to a copy, so the table stays intact for the other tests. The vector must
  // outlive the blob that points into it.
  std::vector<unsigned char> damaged(blob->compressed, blob->compressed + blob->compressedSize);
  // XOR with a non-zero mask is sure to change the byte, and the length stays the same, so only
  // the content is wrong.
  damaged[damaged.size() / 2] ^= 0x5a;
  AssetBlob broken = *blob;
  broken.compressed = damaged.data();
  EXPECT_FALSE(decompressAsset(broken).has_value());
  AssetBlob shortened = *blob;
  shortened.size += 1;  // a stored size that does not match is an error, not a short answer
  EXPECT_FALSE(decompressAsset(shortened).has_value());
}

TEST(AssetServing, HostilePathsDoNotCrash) {
  // A fixed seed repeats the same paths on every run, so a failure can be reproduced.
  std::mt19937 random(20260105);
  for (int i = 0; i < 20000; ++i) {
    std::string path(random() % 300, '\0');
    for (char& c : path) {
      // Two picks out of eight force a percent sign or a slash, so broken escapes and odd
      // separators turn up far more often than among purely random bytes. The rest can be any
      // byte, NUL included.
      const unsigned pick = random() % 8;
      c = pick == 0 ? '%' : pick == 1 ? '/' : static_cast<char>(random() % 256);
    }
    const auto served = serveAsset(path);
    ASSERT_TRUE(served.has_value());
    // Whatever the path was, the key served must be one that the table holds.
    ASSERT_TRUE(lookupAsset(served->key).has_value());
  }
}

}  // namespace
}  // namespace velmo::host
