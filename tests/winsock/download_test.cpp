// Downloads through the filter end to end: files that hold a listed phrase
// (a wheel, a zip, a tar, a PDF, a Debian package) reach real clients (pip,
// curl, wget, python, apt) byte for byte, over plain HTTP and inside TLS, while the text
// pages the same server sends on the same connections are still masked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/winsock/filter_rig.h"

namespace filter_test {
namespace {

constexpr char kPage[] = "<p>Well, fuck you, said the Essex sextant.</p>\n";
constexpr char kMasked[] = "<p>Well, ********, said the Essex sextant.</p>\n";

// Writes the site's files: archives that store the phrase uncompressed, a
// PDF whose text stream holds it, a wheel whose module holds it, and a
// package index (PEP 503) that names the wheel with its digest, which pip
// checks. Random bytes make the bodies span many reads.
constexpr char kMakeSite[] = R"(
import base64, hashlib, io, os, sys, tarfile, zipfile
site = sys.argv[1]
text = b"Well, fuck you, said the Essex sextant.\n" * 100
noise = os.urandom(300000)
def write(name, data):
    path = os.path.join(site, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data)
    return data
def stored_zip(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return out.getvalue()
write("archive.zip", stored_zip([("notes.txt", text), ("noise.bin", noise), ("end.txt", text)]))
out = io.BytesIO()
with tarfile.open(fileobj=out, mode="w") as archive:
    for name, data in (("notes.txt", text), ("noise.bin", noise[:70000]), ("end.txt", text)):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
write("archive.tar", out.getvalue())
stream = b"BT /F1 12 Tf 72 720 Td (Well, fuck you, said the Essex sextant.) Tj ET"
objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
           b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
           b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
           b"<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream)]
pdf = b"%PDF-1.4\n"
offsets = []
for number, body in enumerate(objects, 1):
    offsets.append(len(pdf))
    pdf += b"%d 0 obj\n%s\nendobj\n" % (number, body)
xref = len(pdf)
pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
pdf += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
pdf += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
write("paper.pdf", pdf)
members = [("demo/__init__.py", b'WORDS = "fuck you"\n' + b"# " + text),
           ("demo-1.0.dist-info/METADATA", b"Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n"),
           ("demo-1.0.dist-info/WHEEL",
            b"Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n")]
record = "".join("%s,sha256=%s,%d\n" % (name, base64.urlsafe_b64encode(
    hashlib.sha256(data).digest()).rstrip(b"=").decode(), len(data)) for name, data in members)
members.append(("demo-1.0.dist-info/RECORD", (record + "demo-1.0.dist-info/RECORD,,\n").encode()))
wheel = write("demo-1.0-py3-none-any.whl", stored_zip(members))
write("simple/demo/index.html", (
    '<html><body><a href="../../demo-1.0-py3-none-any.whl#sha256=%s">'
    'demo-1.0-py3-none-any.whl</a></body></html>\n' % hashlib.sha256(wheel).hexdigest()).encode())
)";

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.WriteFile("site/page.html", kPage);
    Finished made = rig.Run({"/usr/bin/python3", "-c", kMakeSite, rig.Path("site")}, false);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    rig.SetOptions([](OptionsRecord& options, const Lists& lists) {
      options.EnableLogging = 1;
      options.Levels[0] = {1, 1, 0, 0};  // censor and log
      AddEntry(lists.phrases, "[fuck][you]", 1);
    });
    rig.StartFilter();
  }

  // Where a path is saved: "/chunked/archive.zip" as chunked_archive.zip.
  static std::string Saved(const std::string& path) {
    std::string name = path.substr(path.find_first_not_of('/'));
    for (char& c : name) c = c == '/' ? '_' : c;
    return name;
  }

  // Each path fetched into folder as the server holds its file; pages masked
  // unless sent as an attachment.
  void ExpectFiles(const std::string& folder, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      std::string got = rig.ReadFile(folder + "/" + Saved(path));
      std::string file = path.substr(path.rfind('/') + 1);
      if (file == "page.html" && path.find("attachment") == std::string::npos) {
        EXPECT_EQ(got, kMasked) << folder << " " << path;
      } else {
        std::string held = rig.ReadFile("site/" + file);
        ASSERT_FALSE(held.empty()) << file;
        EXPECT_EQ(got.size(), held.size()) << folder << " " << path;
        EXPECT_TRUE(got == held) << folder << " " << path << " changed";
      }
    }
  }

  // curl fetching every path on one connection, each into folder.
  Finished Curl(const std::string& base, const std::vector<std::string>& paths,
                const std::string& folder, std::vector<std::string> options = {}) {
    std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "30", "--create-dirs"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const std::string& path : paths) {
      argv.insert(argv.end(), {"-o", rig.Path(folder + "/" + Saved(path)), base + path});
    }
    // Each transfer prints how many connections it opened: 0 when it reused
    // the first one's.
    argv.insert(argv.end(), {"-w", "%{num_connects}"});
    return rig.Run(argv);
  }

  FilterRig rig;
};

TEST_F(Downloads, FilesOverPlainHttpReachEveryClientUnchanged) {
  int port = rig.StartScriptServer({"http", rig.Path("site")});
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  // pip checks the wheel against the digest the index names.
  Finished pip = rig.Run({"/usr/bin/python3", "-m", "pip", "download", "--no-deps",
                          "--no-cache-dir", "--disable-pip-version-check", "--isolated",
                          "--index-url", base + "/simple/", "-d", rig.Path("pip"), "demo==1.0"},
                         true, {}, 90s);
  EXPECT_EQ(pip.exitCode, 0) << pip.out << pip.err;
  ExpectFiles("pip", {"/demo-1.0-py3-none-any.whl"});

  // Binary bodies and pages in turn on one connection; the attachment is
  // text/plain, the chunked archive is followed by a page and so is a
  // chunked page, which is masked with its framing intact.
  std::vector<std::string> paths{"/archive.zip",          "/page.html", "/archive.tar",
                                 "/attachment/page.html", "/paper.pdf", "/chunked/archive.zip",
                                 "/chunked/page.html",    "/page.html"};
  Finished curl = Curl(base, paths, "curl");
  EXPECT_EQ(curl.exitCode, 0) << curl.err;
  EXPECT_EQ(curl.out, "10000000") << "not one connection";
  ExpectFiles("curl", paths);

  Finished wget = rig.Run({"wget", "-q", "-P", rig.Path("wget"), base + "/archive.zip",
                           base + "/archive.tar", base + "/paper.pdf", base + "/page.html"});
  EXPECT_EQ(wget.exitCode, 0) << wget.err;
  ExpectFiles("wget", {"/archive.zip", "/archive.tar", "/paper.pdf", "/page.html"});

  // A HEAD answer has no body, whatever its Content-Length says: the page
  // after it on the same connection is read as the page it is.
  Finished python = rig.Run({"/usr/bin/python3", "-c",
                             "import http.client, sys\n"
                             "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))\n"
                             "c.request('HEAD', '/archive.zip')\n"
                             "c.getresponse().read()\n"
                             "c.request('GET', '/page.html')\n"
                             "print(c.getresponse().read().decode(), end='')\n",
                             std::to_string(port)});
  EXPECT_EQ(python.exitCode, 0) << python.err;
  EXPECT_EQ(python.out, kMasked);
}

TEST_F(Downloads, FilesInsideTlsReachClientsUnchanged) {
  std::string certificate = rig.Certificate();
  int port = rig.StartScriptServer({"https", rig.Path("site"), certificate, rig.CertificateKey()});
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> paths{"/archive.zip",          "/page.html",
                                 "/chunked/archive.tar",  "/page.html",
                                 "/attachment/page.html", "/paper.pdf"};
  Finished curl = Curl(base, paths, "curl", {"--cacert", certificate});  // OpenSSL
  EXPECT_EQ(curl.exitCode, 0) << curl.err;
  EXPECT_EQ(curl.out, "100000") << "not one connection";
  ExpectFiles("curl", paths);

  Finished wget = rig.Run({"wget", "-q", "--ca-certificate=" + certificate, "-P", rig.Path("wget"),
                           base + "/archive.zip", base + "/page.html"});
  EXPECT_EQ(wget.exitCode, 0) << wget.err;  // GnuTLS
  ExpectFiles("wget", {"/archive.zip", "/page.html"});
}

// apt checks a package against the digest its repository's index names. The
// repository is a flat one of the test's own, the package's data stored
// uncompressed; apt's lists, cache and sources are the test's (no lock, no
// change to the machine's).
TEST_F(Downloads, AptFetchesAPackageFromALocalRepository) {
  Finished made = rig.Run(
      {"/bin/bash", "-c",
       "set -e; cd \"$1\"; mkdir -p pkg/DEBIAN pkg/usr/share/demo site/repo apt/lists/partial "
       "apt/cache/archives/partial apt/parts apt/out\n"
       "printf 'Package: lumarkin-demo\\nVersion: 1.0\\nArchitecture: all\\n"
       "Maintainer: Test <test@example.invalid>\\nDescription: words\\n' > pkg/DEBIAN/control\n"
       "for i in $(seq 100); do echo 'Well, fuck you, said the Essex sextant.'; done "
       "> pkg/usr/share/demo/words.txt\n"
       "dpkg-deb -Znone --root-owner-group --build pkg site/repo/lumarkin-demo_1.0_all.deb\n"
       "cd site/repo; dpkg-scanpackages . /dev/null > Packages\n",
       "make-repository", rig.Root()},
      false);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  ASSERT_NE(rig.ReadFile("site/repo/lumarkin-demo_1.0_all.deb").find("fuck you"),
            std::string::npos);
  int port = rig.StartScriptServer({"http", rig.Path("site")});
  rig.WriteFile("apt/sources.list",
                "deb [trusted=yes] http://127.0.0.1:" + std::to_string(port) + "/repo ./\n");
  std::vector<std::string> apt{"apt-get"};
  for (const std::string& option :
       {"Dir::Etc::SourceList=" + rig.Path("apt/sources.list"),
        "Dir::Etc::SourceParts=" + rig.Path("apt/parts"),
        "Dir::State::Lists=" + rig.Path("apt/lists"), "Dir::Cache=" + rig.Path("apt/cache"),
        std::string("APT::Sandbox::User=root"), std::string("Debug::NoLocking=1"),
        std::string("Acquire::Languages=none")}) {
    apt.insert(apt.end(), {"-o", option});
  }
  std::vector<std::string> update = apt;
  update.push_back("update");
  Finished updated = rig.Run(update, true, {}, 60s);
  ASSERT_EQ(updated.exitCode, 0) << updated.out << updated.err;
  // apt-get download saves into the folder it runs in.
  std::vector<std::string> inFolder{"/bin/bash", "-c", "cd \"$0\" && exec \"$@\"",
                                    rig.Path("apt/out")};
  inFolder.insert(inFolder.end(), apt.begin(), apt.end());
  inFolder.insert(inFolder.end(), {"download", "lumarkin-demo"});
  Finished got = rig.Run(inFolder, true, {}, 60s);
  EXPECT_EQ(got.exitCode, 0) << got.out << got.err;
  EXPECT_TRUE(rig.ReadFile("apt/out/lumarkin-demo_1.0_all.deb") ==
              rig.ReadFile("site/repo/lumarkin-demo_1.0_all.deb"))
      << "the package changed";
}

}  // namespace
}  // namespace filter_test
