// The editor's file endpoints behind --file-api, on real sockets.
#include "fileapi/file_api.hpp"   // query_parameter
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The iterators copy raw bytes, whitespace and newlines included. A file that can't be opened
// gives an empty string, just as an empty file does.
std::string read_file(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string auth = "Authorization: Basic YWRtaW46dm9yYnU=";   // admin:vorbu

// Members are destroyed in reverse order: the server stops first, then the test's hold on the
// state goes, and the directory is removed last.
class FileApiTest : public ::testing::Test {
protected:
    TempDir dir;
    // The flag is set inside the initializer because server, initialized right after this member,
    // builds its router from the state in its constructor.
    std::shared_ptr<app::AppState> state = [this] {
        auto s = make_state(dir.path());
        s->file_api = true;
        return s;
    }();
    // The server points to the same object as state, so a test can change a setting through state
    // while the server runs.
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>(state);
    unsigned short port() const { return server->port(); }
};

TEST_F(FileApiTest, ListingShowsFilesAndFoldersButNoLinksOrUploads) {
    dir.write("docs/a.md", "hello");
    dir.write("docs/sub/x.txt", "x");
    dir.write("top.txt", "0123456789");
    dir.write("docs/.tarn-upload-123", "partial");
    // One link leads out of the served directory and one to a sibling file. The listing must leave
    // out both, so docs has five entries on disk but two in the reply.
    fs::create_symlink("/etc/passwd", dir.path() / "docs" / "outside");
    fs::create_symlink("a.md", dir.path() / "docs" / "inside-link");

    auto root = request(port(), "GET", "/api/files", {auth});
    EXPECT_EQ(root.status, 200u);
    EXPECT_EQ(root.header("Content-Type"), "application/json");
    // Order is not part of the contract; compare as a set of entries.
    auto entries = [](std::string const& json) {
        std::set<std::string> out;
        std::size_t pos = 0;
        // Cuts the array at its braces, which works because the entries are flat objects and no
        // name used here holds a brace: [{"a":1},{"b":2}] gives {"a":1} and {"b":2}. Repeated
        // entries merge in the set.
        while ((pos = json.find('{', pos)) != std::string::npos) {
            auto end = json.find('}', pos);
            out.insert(json.substr(pos, end - pos + 1));
            pos = end;
        }
        return out;
    };
    EXPECT_EQ(entries(root.body), (std::set<std::string>{
                                      R"({"name":"docs","path":"docs","is_dir":true,"size":null})",
                                      R"({"name":"top.txt","path":"top.txt","is_dir":false,"size":10})",
                                  }));
    auto docs = request(port(), "GET", "/api/files?path=docs", {auth});
    EXPECT_EQ(docs.status, 200u);
    EXPECT_EQ(entries(docs.body), (std::set<std::string>{
                                      R"({"name":"a.md","path":"docs/a.md","is_dir":false,"size":5})",
                                      R"({"name":"sub","path":"docs/sub","is_dir":true,"size":null})",
                                  }));
    auto sub = request(port(), "GET", "/api/files?path=docs%2Fsub", {auth});
    EXPECT_EQ(entries(sub.body),
              (std::set<std::string>{R"({"name":"x.txt","path":"docs/sub/x.txt","is_dir":false,"size":1})"}));
}

TEST_F(FileApiTest, ReadWriteRoundTripWithNonAsciiNames) {
    // The literal is split after \x9F because a hex escape takes in all hex digits that follow,
    // and the e would be read as one.
    const std::string name = "notes/gr\xC3\xBC\xC3\x9F" "e 100%+.md";
    // The plus has to go out as %2B, since a bare + in a query value decodes to a space.
    const std::string query = "notes%2Fgr%C3%BC%C3%9Fe%20100%25%2B.md";
    const std::string content = "K\xC3\xA4se \xE2\x82\xAC\nline 2\n";
    // The parent is made first because a write does not create missing directories; it answers
    // 409, as ErrorsAndLimits checks.
    fs::create_directory(dir.path() / "notes");

    auto put = request(port(), "POST", "/api/file?path=" + query, {auth}, content);
    EXPECT_EQ(put.status, 204u);
    EXPECT_EQ(read_file(dir.path() / name), content);
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0);
    // The mask drops the file type bits of st_mode. A newly created file is readable and writable
    // by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto get = request(port(), "GET", "/api/file?path=" + query, {auth});
    EXPECT_EQ(get.status, 200u);
    EXPECT_EQ(get.body, content);
    EXPECT_EQ(get.header("Content-Type"), "text/plain; charset=utf-8");

    // Replacing keeps the file's permission bits.
    ::chmod((dir.path() / name).c_str(), 0640);
    EXPECT_EQ(request(port(), "POST", "/api/file?path=" + query, {auth}, "v2").status, 204u);
    EXPECT_EQ(read_file(dir.path() / name), "v2");
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file is left behind.
    std::size_t count = 0;
    for ([[maybe_unused]] auto const& e : fs::directory_iterator(dir.path() / "notes")) ++count;
    EXPECT_EQ(count, 1u);
}

// A file larger than any buffer on the way is read whole, and HEAD gives its length.
TEST_F(FileApiTest, LargeFileReadWhole) {
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // The letters repeat every 23 bytes, which divides no power of two, so a lost or doubled 64
    // KiB block would shift the pattern and fail the comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
    dir.write("big.txt", content);
    auto r = request(port(), "GET", "/api/file?path=big.txt", {auth});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Length"), "3145745");
    // EXPECT_TRUE with the size as its message keeps a failure from printing 3 MiB of text.
    EXPECT_TRUE(r.body == content) << r.body.size();
    auto head = request(port(), "HEAD", "/api/file?path=big.txt", {auth});
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Length"), "3145745");
    EXPECT_EQ(head.body, "");
}

TEST_F(FileApiTest, ErrorsAndLimits) {
    dir.write("docs/a.md", "hello");
    fs::create_symlink("/etc", dir.path() / "etc-link");
    struct Case {
        const char* name;
        const char* method;
        std::string target;
        std::string body;
        unsigned status;
    };
    // Rows run in order against one server and one directory, so what a row writes is still there
    // for later ones. The limit is inclusive: 7 * 1024 * 1024 = 7340032 bytes are stored, 7340033
    // are refused.
    const Case cases[] = {
        {"missing directory", "GET", "/api/files?path=nope", "", 404},
        {"listing a file", "GET", "/api/files?path=docs/a.md", "", 400},
        {"climbing out", "GET", "/api/files?path=..", "", 400},
        {"climbing out encoded", "GET", "/api/file?path=%2E%2E%2Fetc%2Fpasswd", "", 400},
        {"NUL byte", "GET", "/api/file?path=docs%2Fa.md%00", "", 400},
        {"broken escape", "GET", "/api/file?path=%zz", "", 400},
        {"broken escape in a listing", "GET", "/api/files?path=%zz", "", 400},
        {"outward link listing", "GET", "/api/files?path=etc-link", "", 403},
        {"outward link file", "GET", "/api/file?path=etc-link%2Fpasswd", "", 403},
        {"missing file", "GET", "/api/file?path=docs/none.md", "", 404},
        {"reading a directory", "GET", "/api/file?path=docs", "", 400},
        {"missing parent", "POST", "/api/file?path=nope%2Fa.md", "x", 409},
        {"writing over a directory", "POST", "/api/file?path=docs", "x", 400},
        {"exactly the limit, 7 MiB", "POST", "/api/file?path=big.txt", std::string(7340032, 'a'), 204},
        {"one byte over", "POST", "/api/file?path=big2.txt", std::string(7340033, 'a'), 413},
        {"writing through an outward link", "POST", "/api/file?path=etc-link%2Fevil", "x", 403},
        {"other method", "PUT", "/api/file?path=docs/a.md", "x", 405},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request(port(), c.method, c.target, {auth}, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "big2.txt"));
    // etc-link points to /etc, so a write that followed it would have landed here.
    EXPECT_FALSE(fs::exists("/etc/evil"));
    EXPECT_EQ(read_file(dir.path() / "docs/a.md"), "hello");
}

TEST_F(FileApiTest, SameGateAsWebDav) {
    dir.write("a.md", "hello");
    auto no_auth = request(port(), "GET", "/api/file?path=a.md");
    EXPECT_EQ(no_auth.status, 401u);
    EXPECT_EQ(no_auth.header("WWW-Authenticate"), "Basic realm=\"WebDAV\"");
    EXPECT_EQ(request(port(), "GET", "/api/files", {"Authorization: Basic YWRtaW46eA=="}).status, 401u);
    EXPECT_EQ(request(port(), "OPTIONS", "/api/file").status, 200u);

    // The client connects from 127.0.0.1. Once the list holds addresses but not that one, even the
    // right credentials get a 403.
    state->allowed.insert(boost::asio::ip::make_address("10.0.0.5"));
    auto refused = request(port(), "GET", "/api/file?path=a.md", {auth});
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, "Access denied");
}

TEST_F(FileApiTest, GuestNeedsNoCredentials) {
    dir.write("a.md", "hello");
    state->dav_guest = true;
    EXPECT_EQ(request(port(), "GET", "/api/file?path=a.md").body, "hello");
    // In guest mode a malformed Authorization header is ignored instead of being refused.
    EXPECT_EQ(request(port(), "GET", "/api/file?path=a.md", {"Authorization: Basic bad"}).body, "hello");
}

TEST(FileApiOff, PathsFallThroughToTheAssetFallback) {
    TempDir dir;
    dir.write("a.md", "hello");
    auto state = make_state(dir.path());
    // Guest access rules out a 401, so the 404 below can't be a credentials refusal in disguise.
    state->dav_guest = true;
    TestServer server(state);
    for (auto [method, target] : {std::pair{"GET", "/api/files"}, std::pair{"GET", "/api/file?path=a.md"},
                                  std::pair{"POST", "/api/file?path=a.md"}}) {
        SCOPED_TRACE(target);
        // method is a plain character pointer; the std::string makes == compare the text rather
        // than two addresses.
        auto r = request(server.port(), method, target, {}, method == std::string("POST") ? "x" : "");
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, "Not found");
    }
    EXPECT_EQ(read_file(dir.path() / "a.md"), "hello");
}

TEST(QueryParameter, DecodesFormValues) {
    EXPECT_EQ(fileapi::query_parameter("path=a%20b+c", "path"), "a b c");
    EXPECT_EQ(fileapi::query_parameter("x=1&path=d%2Fe", "path"), "d/e");
    // The whole name has to match, and path is only the start of pathx. An absent name and a
    // broken escape both give nullopt, while a name without = gives an empty value.
    EXPECT_EQ(fileapi::query_parameter("pathx=1", "path"), std::nullopt);
    EXPECT_EQ(fileapi::query_parameter("path=%4", "path"), std::nullopt);
    EXPECT_EQ(fileapi::query_parameter("path", "path"), "");
}

} // namespace
