// The static site: files by extension, "/" as the login page, HEAD, how
// long browsers keep them, and every way of reaching outside the site
// folder, refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

constexpr char kSecret[] = "OUTSIDE-SECRET";
constexpr char kChatPage[] = "<html>\xB4\xEB\xC8\xAD\xB9\xE6</html>";  // "대화방" in CP949

// A working folder holding the site, a secret beside it and links that try
// to lead out of it.
class StaticSite : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& root = files.path();
    files.Write("pendaro.cfg", kSecret);
    files.Write("outside.htm", kSecret);
    files.Write("outdir/inside.htm", kSecret);
    files.Write("site/chat.htm", kChatPage);
    for (const char* name : {"style.css", "app.js", "pic.png", "anim.gif", "photo.jpg", "favicon.ico", "logo.svg",
                             "ring.wav", "notes.txt", "sub/page.html"}) {
      files.Write(std::string("site/") + name, name);
    }
    for (const char* name : {".hidden", ".git/config", "sub/.secret", "settings.cfg", "UPPER.CFG", "pendaro.cfg.bak",
                             "pendaro.cfg~", "Pendaro.CFG.txt", "chat.htm~", "chat.htm.bak", "chat.htm.swp",
                             "chat.htm.orig", "notes.bin", "run.sh", "sub/index.php"}) {
      files.Write(std::string("site/") + name, kSecret);
    }
    ASSERT_EQ(symlink("../outside.htm", (root / "site/link-out.htm").c_str()), 0);
    ASSERT_EQ(symlink("../outdir", (root / "site/linked-dir").c_str()), 0);
    ASSERT_EQ(symlink(".hidden", (root / "site/link-hidden.htm").c_str()), 0);
    ASSERT_EQ(symlink("chat.htm", (root / "site/link-in.htm").c_str()), 0);
    server = std::make_unique<TestServer>(
        std::vector<std::string>{"--module", kProbeModule.string(), "--site", (root / "site").string()});
    ASSERT_TRUE(server->process->started()) << server->process->err();
  }

  std::optional<HttpResponse> Get(std::string_view target) { return Fetch(server->port(), GetRequest(target)); }

  TempDir files;
  std::unique_ptr<TestServer> server;
};

TEST_F(StaticSite, FilesGoOutWithTheirType) {
  struct Case {
    const char* target;
    const char* type;
    std::string body;
  };
  const Case cases[] = {
      {"/", "text/html; charset=EUC-KR", kChatPage},
      {"/chat.htm", "text/html; charset=EUC-KR", kChatPage},
      {"/chat.htm?nick=a", "text/html; charset=EUC-KR", kChatPage},
      {"/link-in.htm", "text/html; charset=EUC-KR", kChatPage},
      {"/sub/page.html", "text/html; charset=EUC-KR", "sub/page.html"},
      {"/style.css", "text/css; charset=EUC-KR", "style.css"},
      {"/app.js", "text/javascript; charset=EUC-KR", "app.js"},
      {"/pic.png", "image/png", "pic.png"},
      {"/anim.gif", "image/gif", "anim.gif"},
      {"/photo.jpg", "image/jpeg", "photo.jpg"},
      {"/favicon.ico", "image/x-icon", "favicon.ico"},
      {"/logo.svg", "image/svg+xml", "logo.svg"},
      {"/ring.wav", "audio/wav", "ring.wav"},
      {"/notes.txt", "text/plain; charset=EUC-KR", "notes.txt"},
      {"/%63hat.htm", "text/html; charset=EUC-KR", kChatPage},
  };
  for (const Case& c : cases) {
    auto response = Get(c.target);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, 200) << c.target;
    EXPECT_EQ(response->Header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(response->body, c.body) << c.target;
    EXPECT_FALSE(response->ClosesConnection()) << c.target;
  }
}

TEST_F(StaticSite, HeadGivesTheLengthAlone) {
  Connection connection(server->port());
  ASSERT_TRUE(connection.Send("HEAD /chat.htm HTTP/1.1\r\nHost: x\r\n\r\n" + GetRequest("/style.css")));
  auto head = connection.Receive(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(std::string_view(kChatPage).size()));
  // Had HEAD sent a body, it would be read as the next response.
  auto next = connection.Receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "style.css");
}

TEST_F(StaticSite, BrowsersKeepAssetsAndRevalidatePages) {
  struct Case {
    const char* target;
    const char* caching;
  };
  const Case cases[] = {
      {"/", "no-cache"},
      {"/chat.htm", "no-cache"},
      {"/sub/page.html", "no-cache"},
      {"/style.css", "max-age=300"},
      {"/app.js", "max-age=300"},
      {"/pic.png", "max-age=300"},
      {"/favicon.ico", "max-age=300"},
      {"/ring.wav", "max-age=300"},
  };
  for (const Case& c : cases) {
    auto response = Get(c.target);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->Header("Cache-Control"), c.caching) << c.target;
    EXPECT_TRUE(response->Header("ETag").starts_with('"')) << c.target;
    EXPECT_TRUE(response->Header("Last-Modified").ends_with(" GMT")) << c.target;
  }
  auto page = Get("/chat.htm");
  auto style = Get("/style.css");
  ASSERT_TRUE(page && style);
  EXPECT_NE(page->Header("ETag"), style->Header("ETag"));
  const std::string etag = page->Header("ETag");
  const std::string date = page->Header("Last-Modified");

  struct Revalidation {
    std::string fields;
    int status;
  };
  const Revalidation revalidations[] = {
      {"If-None-Match: " + etag + "\r\n", 304},
      {"If-None-Match: W/" + etag + "\r\n", 304},
      {"If-None-Match: \"other\", " + etag + "\r\n", 304},
      {"If-None-Match: *\r\n", 304},
      {"If-Modified-Since: " + date + "\r\n", 304},
      {"If-None-Match: \"other\"\r\n", 200},
      {"If-None-Match: " + style->Header("ETag") + "\r\n", 200},
      // The tag decides when both are sent.
      {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + date + "\r\n", 200},
      {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200},
      {"If-Modified-Since: yesterday\r\n", 200},
  };
  // On one connection: a 304 has no body, so the answers must stay in step.
  Connection connection(server->port());
  for (const Revalidation& r : revalidations) {
    ASSERT_TRUE(connection.Send(GetRequest("/chat.htm", r.fields))) << r.fields;
    auto response = connection.Receive();
    ASSERT_TRUE(response) << r.fields;
    EXPECT_EQ(response->status, r.status) << r.fields;
    EXPECT_EQ(response->body, r.status == 200 ? kChatPage : "") << r.fields;
    EXPECT_EQ(response->Header("ETag"), etag) << r.fields;
    EXPECT_EQ(response->Header("Cache-Control"), "no-cache") << r.fields;
    EXPECT_EQ(response->Has("Content-Length"), r.status == 200) << r.fields;
    EXPECT_EQ(response->Header("X-Content-Type-Options"), "nosniff") << r.fields;
  }
  ASSERT_TRUE(connection.Send(GetRequest("/app.js")));
  auto after = connection.Receive();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "app.js");
}

TEST_F(StaticSite, MissingFilesAndOtherMethods) {
  for (const char* target : {"/nope.htm", "/sub/", "/sub", "/sub/nope.htm", "//chat.htm", "/vesk.dll.htm"}) {
    auto response = Get(target);
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->status, 404) << target;
  }
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    auto response =
        Fetch(server->port(), std::string(method) + " /chat.htm HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(response) << method;
    EXPECT_EQ(response->status, 405) << method;
    EXPECT_EQ(response->Header("Allow"), "GET, HEAD") << method;
  }
}

TEST_F(StaticSite, NothingOutsideTheFolderNorHiddenIsServed) {
  struct Case {
    std::string_view target;
    int status;
  };
  const Case cases[] = {
      // Traversal, plain or encoded, is a bad request.
      {"/../outside.htm", 400},
      {"/sub/../../outside.htm", 400},
      {"/%2e%2e/outside.htm", 400},
      {"/%2E%2E%2Foutside.htm", 400},
      {"/..%2foutside.htm", 400},
      {"/sub/..%2F..%2Foutside.htm", 400},
      {"/.%2e/outside.htm", 400},
      {"/./chat.htm", 400},
      {"/..\\outside.htm", 400},
      {"/%5c..%5coutside.htm", 400},
      {"/%00chat.htm", 400},
      {std::string_view("/chat.htm\0.png", 14), 400},
      {"/chat.htm%00.png", 400},
      {"/%zz", 400},
      {"/chat.htm%2", 400},
      {"http://localhost/chat.htm", 400},
      // Dotfiles, .cfg files and what symlinks reach outside: not there.
      {"/.hidden", 404},
      {"/%2ehidden", 404},
      {"/.git/config", 404},
      {"/sub/.secret", 404},
      {"/settings.cfg", 404},
      {"/UPPER.CFG", 404},
      {"/settings%2Ecfg", 404},
      {"/pendaro.cfg", 404},
      {"/link-out.htm", 404},
      {"/linked-dir/inside.htm", 404},
      {"/link-hidden.htm", 404},
      {"/etc/passwd", 404},
      // Only what a site is made of: no backups, editor files or others.
      {"/pendaro.cfg.bak", 404},
      {"/pendaro.cfg~", 404},
      {"/pendaro.cfg%7e", 404},
      {"/Pendaro.CFG.txt", 404},
      {"/chat.htm~", 404},
      {"/chat.htm.bak", 404},
      {"/chat.htm.swp", 404},
      {"/chat.htm.orig", 404},
      {"/notes.bin", 404},
      {"/run.sh", 404},
      {"/sub/index.php", 404},
  };
  for (const Case& c : cases) {
    auto response = Get(c.target);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, c.status) << c.target;
    EXPECT_EQ(response->body.find(kSecret), std::string::npos) << c.target;
  }
}

}  // namespace
}  // namespace vesk::server_test
