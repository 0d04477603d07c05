/*
 * Tests the archive download: `_download` asks the service client for the manifest's URL, writes
 * the body to a destination file, checks any Content-Length, counts bytes against the manifest's
 * size, compares the digest and reports progress. Each test scripts the local service's answer
 * with `answer` or `route_raw`, calls `_download`, and then checks the file, the recorded
 * requests, the progress reports and the sentence of any LauncherError through `failure_of`.
 * Percentages run from 0 to 80 of the whole step: bytes so far times 80 over the manifest's size.
 * The last two tests cover `_sha` and `_progress` on their own.
 */
#include "kestrun_unified/install/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/text.h"
#include "kestrun_unified/platform/sha256.h"
#include "tests/kestrun_unified/install/zip_fixture.h"
#include "tests/kestrun_unified/service/service_fixture.h"

namespace kestrun_unified::install {
namespace {

namespace fs = std::filesystem;
using kestrun_kit::body_response;
using kestrun_kit::RawResponse;
using kestrun_kit::Response;
using kestrun_kit::Script;
using testing::read_bytes;
using testing::TempFolder;
using unified_launcher::Cancelled;
using unified_launcher::ProgressValue;
namespace steps = kestrun_kit::steps;

// The archive's path on the local service; `manifest_for` turns it into the manifest's URL through
// `url`, so every download in these tests targets it unless a row passes another path.
const std::string ARCHIVE_PATH = "/pacotes/bot.zip";
// Long enough for every part of a slow body to arrive as a read of its own.
constexpr std::chrono::milliseconds PART_PAUSE{250};

// One progress report, taken from the callback's two values; the defaulted equality lets tests
// compare whole vectors of reports at once.
struct Report {
  std::int64_t percent;
  std::string message;
  friend bool operator==(const Report&, const Report&) = default;
};

// A progress callback that records every report.
struct Recorder {
  std::vector<Report> reports;
  // The lambda captures `this`, so the Recorder must outlive every use of the callback; each test
  // keeps it on the stack around the `_download` call.
  ProgressCallback callback() {
    return [this](std::span<const ProgressValue> values) {
      // The first value must hold an int64 and the second a string, or `std::get` throws
      // `std::bad_variant_access` out of the download.
      reports.push_back({std::get<std::int64_t>(values[0]), std::get<std::string>(values[1])});
    };
  }
};

// `parts`, each after a pause.
Script paused_parts(const std::vector<std::string>& parts) {
  // Each part is preceded by its own pause, so the client sees the parts as separate reads rather
  // than one coalesced buffer.
  Script script;
  for (const std::string& part : parts) {
    script.push_back(steps::pause(PART_PAUSE));
    script.push_back(steps::write(part));
  }
  return script;
}

// The whole answer written by hand: a head with `head_lines`, then `parts` with a pause
// before each, then the connection is closed.
RawResponse raw_answer(const std::string& head_lines, const std::vector<std::string>& parts) {
  RawResponse answer{paused_parts(parts)};
  // The head is placed at the front, before the first pause, so it arrives at once; the body is
  // delimited by the close unless `head_lines` adds a Content-Length.
  answer.steps.insert(answer.steps.begin(), steps::write("HTTP/1.1 200 OK\r\n" + head_lines +
                                                         "Connection: close\r\n\r\n"));
  return answer;
}

// A body without Content-Length, ended by the close of the connection.
Response close_delimited(const std::vector<std::string>& parts) {
  Response response;
  response.body_script = paused_parts(parts);
  return response;
}

// Fails the write of the file like a full disk.
class FullDisk final : public platform::FileOps {
 public:
  // Only `write` is replaced; every other file operation is inherited, so the file is created
  // normally and the first write fails with ENOSPC.
  void write(platform::File&, std::string_view) const override {
    throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "write");
  }
};

class DownloadTest : public service::testing::ServiceFixture {
 protected:
  // Digest and size both come from `body`, so a test serving exactly these bytes passes the final
  // check; tests that serve other bytes pass the expected body here instead.
  Manifest manifest_for(const std::string& body, const std::string& path = ARCHIVE_PATH) const {
    return Manifest("1.0.0", url(path), platform::sha256_hex(body),
                    static_cast<std::int64_t>(body.size()));
  }

  // The sentence of the LauncherError, or a marker for anything else.
  std::string download_failure(const Manifest& manifest, const ProgressCallback& progress = {},
                               const platform::FileOps& ops = platform::native_file_ops(),
                               platform::DigestSeam digests = {}) {
    // Returns "<no failure>" when `_download` ends normally; otherwise the sentence that
    // `failure_of` derives.
    return failure_of([&] { _download(client_, manifest, destination_, progress, ops, digests); });
  }

  TempFolder folder_;
  // Declared after `folder_`, so it is initialised after the temporary folder exists; swapping the
  // two members would read an unconstructed `folder_`.
  fs::path destination_ = folder_ / "package.zip";
};

// Four header names in all: anything else the download added, such as an Authorization or a body,
// would show up in `names` or in `body`.
TEST_F(DownloadTest, WritesTheArchiveAndSendsOnlyItsOwnHeader) {
  // Three blocks and a bit: more than one read is needed, each at most 1 MiB.
  std::string body(3 * 1048576 + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A varying byte pattern, so a misplaced or repeated block changes the digest; a constant fill
    // would hide it.
    body[i] = static_cast<char>((i * 131) ^ (i >> 9));
  }
  service_.answer("GET", ARCHIVE_PATH, body_response(body));
  Recorder recorder;

  _download(client_, manifest_for(body), destination_, recorder.callback());

  EXPECT_EQ(read_bytes(destination_), body);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, ARCHIVE_PATH);
  EXPECT_EQ(requests[0].body, "");
  std::set<std::string> names;
  for (const auto& header : requests[0].headers) {
    names.insert(text::to_lower(header.first));
  }
  // Names are compared lower-cased because the HTTP layer may send any case.
  EXPECT_EQ(names, (std::set<std::string>{"host", "user-agent", "accept-encoding", "connection"}));
  EXPECT_EQ(requests[0].header("User-Agent"), "KestrunSuiteLauncher/1.0");
  // The HTTP layer asks for the identity coding, so the body is the archive's bytes.
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");

  // 3 MiB plus 17 bytes, read in blocks of at most 1 MiB, needs at least four reads, hence four
  // reports.
  ASSERT_GE(recorder.reports.size(), 4u);  // blocks of at most 1 MiB
  std::int64_t previous = 0;
  for (const Report& report : recorder.reports) {
    EXPECT_EQ(report.message, "Baixando atualização...");
    EXPECT_GE(report.percent, previous);
    previous = report.percent;
  }
  // The final report is exactly 80, whatever the number of blocks.
  EXPECT_EQ(recorder.reports.back().percent, 80);
}

TEST_F(DownloadTest, ReportsPercentagesPerBlock) {
  service_.answer(
      "GET", ARCHIVE_PATH,
      kestrun_kit::slow_response(
          {std::string(300, 'a'), std::string(300, 'b'), std::string(400, 'c')}, PART_PAUSE));
  Recorder recorder;

  _download(client_,
            manifest_for(std::string(300, 'a') + std::string(300, 'b') + std::string(400, 'c')),
            destination_, recorder.callback());

  // 300 of 1000 bytes gives 300*80/1000 = 24, then 600 gives 48, and 1000 gives 80: one report per
  // block that arrives.
  EXPECT_EQ(recorder.reports, (std::vector<Report>{{24, "Baixando atualização..."},
                                                   {48, "Baixando atualização..."},
                                                   {80, "Baixando atualização..."}}));
}

// Only unsigned decimal digits equal to the size pass; signs, fractions, lists, repeats and
// overflowing values are all refused. The lower-case row announces 4 for a 5-byte body, and its
// refusal shows that the name is matched regardless of case.
TEST_F(DownloadTest, ContentLengthMustBePlainDigitsEqualToTheSize) {
  const std::string body = "hello";
  struct Row {
    const char* name;
    std::string head;
    std::string expected;  // "" for success
  };
  const std::vector<Row> rows = {
      {"absent", "", ""},
      {"exact", "Content-Length: 5\r\n", ""},
      {"leading zeros", "Content-Length: 005\r\n", ""},
      {"plus sign", "Content-Length: +5\r\n", std::string(LENGTH_MISMATCH)},
      {"minus sign", "Content-Length: -5\r\n", std::string(LENGTH_MISMATCH)},
      {"empty", "Content-Length: \r\n", std::string(LENGTH_MISMATCH)},
      {"decimal point", "Content-Length: 5.0\r\n", std::string(LENGTH_MISMATCH)},
      {"exponent", "Content-Length: 5e0\r\n", std::string(LENGTH_MISMATCH)},
      {"trailing letter", "Content-Length: 5x\r\n", std::string(LENGTH_MISMATCH)},
      {"two values in one field", "Content-Length: 5, 5\r\n", std::string(LENGTH_MISMATCH)},
      {"two fields", "Content-Length: 5\r\nContent-Length: 5\r\n", std::string(LENGTH_MISMATCH)},
      {"other digits", "Content-Length: 6\r\n", std::string(LENGTH_MISMATCH)},
      {"huge", "Content-Length: 99999999999999999999999\r\n", std::string(LENGTH_MISMATCH)},
      {"lower-case name", "content-length: 4\r\n", std::string(LENGTH_MISMATCH)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with no file, since an existing file makes the download fail (see the
    // existing-file case further down).
    fs::remove(destination_);
    service_.route_raw("GET", ARCHIVE_PATH, raw_answer(row.head, {body}));
    Recorder recorder;

    EXPECT_EQ(download_failure(manifest_for(body), recorder.callback()),
              row.expected.empty() ? "<no failure>" : row.expected);
    if (row.expected.empty()) {
      EXPECT_EQ(read_bytes(destination_), body);
    } else {
      // Refused before any body byte: the empty file stays for the caller.
      EXPECT_TRUE(fs::is_regular_file(destination_));
      // Empty and with no progress report: the length is judged from the head, before any body
      // byte is read.
      EXPECT_EQ(fs::file_size(destination_), 0u);
      EXPECT_TRUE(recorder.reports.empty());
    }
  }
}

TEST_F(DownloadTest, AnAnnouncedBodyEndsAtItsLength) {
  // Once Content-Length has passed its test, the body ends after that many bytes: the peer
  // need not close, and what it sends beyond is not part of the body.
  const service::ServiceClient impatient = client_with_timeout(std::chrono::milliseconds(2000));
  struct Row {
    const char* name;
    RawResponse answer;
  };
  const std::vector<Row> rows = {
      {"the connection held open",
       RawResponse{
           {steps::write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"), steps::hold()}}},
      {"more bytes than announced", raw_answer("Content-Length: 5\r\n", {"hel", "loEXTRA"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(destination_);
    service_.route_raw("GET", ARCHIVE_PATH, row.answer);
    Recorder recorder;
    EXPECT_EQ(failure_of([&] {
                _download(impatient, manifest_for("hello"), destination_, recorder.callback());
              }),
              "<no failure>");
    EXPECT_EQ(read_bytes(destination_), "hello");
    ASSERT_FALSE(recorder.reports.empty());
    // Reaching 80 shows that the five announced bytes counted as the whole body, with the extra
    // bytes ignored.
    EXPECT_EQ(recorder.reports.back().percent, 80);
  }
}

TEST_F(DownloadTest, OneByteTooManyIsNeverWritten) {
  // No Content-Length: the count alone guards the length. The crossing block is not written.
  service_.answer("GET", ARCHIVE_PATH, close_delimited({"abc", "def"}));
  Recorder recorder;

  EXPECT_EQ(download_failure(manifest_for("abcde"), recorder.callback()),
            std::string(DOWNLOAD_TOO_LONG));
  // With a size of 5, "abc" passes (3*80/5 = 48 percent), but "def" would make 6, so that block is
  // refused before it is written and only one report exists.
  EXPECT_EQ(read_bytes(destination_), "abc");
  EXPECT_EQ(recorder.reports, (std::vector<Report>{{48, "Baixando atualização..."}}));
}

TEST_F(DownloadTest, ShortOrDifferentBodiesAreRefusedAtTheEnd) {
  struct Row {
    const char* name;
    RawResponse answer;
    std::string manifest_body;
  };
  // Each row gets as far as the end of the body: a short body, a wrong digest or no body at all is
  // refused only once the connection closes.
  const std::vector<Row> rows = {
      // The peer closes before the announced length: the body simply ends.
      {"one byte too few, announced", raw_answer("Content-Length: 5\r\n", {"abcd"}), "abcde"},
      {"one byte too few, unannounced", raw_answer("", {"ab", "cd"}), "abcde"},
      {"right length, other digest", raw_answer("Content-Length: 5\r\n", {"abcdX"}), "abcde"},
      {"empty body", raw_answer("", {}), "abcde"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(destination_);
    service_.route_raw("GET", ARCHIVE_PATH, row.answer);
    EXPECT_EQ(download_failure(manifest_for(row.manifest_body)), std::string(DOWNLOAD_REFUSED));
  }
}

TEST_F(DownloadTest, AnErrorOfTheCallbackStopsTheDownload) {
  service_.answer("GET", ARCHIVE_PATH,
                  kestrun_kit::slow_response({"abc", "def", "ghi"}, PART_PAUSE));
  int calls = 0;
  const ProgressCallback cancel = [&](std::span<const ProgressValue>) {
    ++calls;
    // Thrown at the first report, after "abc" was written, so the second and third parts are never
    // read.
    throw Cancelled();
  };

  EXPECT_THROW(_download(client_, manifest_for("abcdefghi"), destination_, cancel), Cancelled);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(read_bytes(destination_), "abc");  // stays for the caller to remove

  // Any error of the callback passes unchanged, even one that looks like a file failure.
  fs::remove(destination_);
  const ProgressCallback failing = [](std::span<const ProgressValue>) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "callback");
  };
  EXPECT_THROW(
      try {
        // The inner catch checks that the error code is unchanged and rethrows, so `EXPECT_THROW`
        // still sees a `std::system_error` rather than a download sentence.
        _download(client_, manifest_for("abcdefghi"), destination_, failing);
      } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::io_error));
        throw;
      },
      std::system_error);
}

// `file_left` records whether an empty file exists after the refusal: a 404 or 503 leaves none,
// while other 2xx statuses and the same-origin redirect leave an empty one.
TEST_F(DownloadTest, StatusesAndAddresses) {
  struct Row {
    const char* name;
    Response response;
    std::string expected;
    bool file_left;
    std::size_t requests = 1;
  };
  const std::string default_status = "O servidor não concluiu a solicitação.";
  const std::vector<Row> rows = {
      {"missing", body_response("x", 404), default_status, false},
      {"server error", body_response("x", 503), default_status, false},
      {"another success status", body_response("hello", 203), default_status, true},
      {"partial content", body_response("hello", 206), default_status, true},
      {"redirect to another host",
       kestrun_kit::redirect_response(302, "https://elsewhere.example/bot.zip"),
       "O endereço deve usar HTTPS no domínio kestrun.example.", false},
      {"redirect within the origin to another suffix",
       kestrun_kit::redirect_response(302, "/pacotes/bot.json"),
       "O endereço deve usar HTTPS no domínio kestrun.example.", true, 2},
  };
  // The target of the same-origin redirect answers too, so its request, if made, shows up in the
  // count of two.
  service_.answer("GET", "/pacotes/bot.json", body_response("hello"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(destination_);
    service_.answer("GET", ARCHIVE_PATH, row.response);
    // The record is cleared per row, so `requests` counts only this row's traffic.
    service_.clear_record();
    EXPECT_EQ(download_failure(manifest_for("hello")), row.expected);
    // A redirect off the origin is refused before anything is asked of its target.
    EXPECT_EQ(service_.requests().size(), row.requests);
    EXPECT_EQ(fs::exists(destination_), row.file_left);
    if (row.file_left) {
      EXPECT_EQ(fs::file_size(destination_), 0u);
    }
  }
}

TEST_F(DownloadTest, ApiErrorCarriesTheStatus) {
  // 203 is a success status that is not 200; the APIError must still carry it.
  service_.answer("GET", ARCHIVE_PATH, body_response("hello", 203));
  try {
    _download(client_, manifest_for("hello"), destination_, {});
    FAIL() << "no failure";
  } catch (const service::APIError& error) {
    EXPECT_EQ(error.status(), 203);
  }
}

// Transport breaks, malformed answers, file errors and digest failures all map to the same
// DOWNLOAD_FAILED sentence.
TEST_F(DownloadTest, TransportAndFileFailuresGetOneSentence) {
  const std::string failed = std::string(DOWNLOAD_FAILED);

  SCOPED_TRACE("reset in the middle of the body");
  service_.route_raw("GET", ARCHIVE_PATH,
                     RawResponse{{steps::write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
                                  steps::pause(PART_PAUSE), steps::reset()}});
  EXPECT_EQ(download_failure(manifest_for("abcdefghij")), failed);

  SCOPED_TRACE("a malformed status line");
  fs::remove(destination_);
  service_.route_raw("GET", ARCHIVE_PATH, kestrun_kit::raw_response("HTTX/1.1 2OO OK\r\n\r\nabc"));
  EXPECT_EQ(download_failure(manifest_for("abc")), failed);

  SCOPED_TRACE("an existing file, after the request was sent");
  fs::remove(destination_);
  service_.answer("GET", ARCHIVE_PATH, body_response("hello"));
  testing::write_bytes(destination_, "old");
  service_.clear_record();
  // The request goes out first, then the existing file makes the download fail; "old" stays, so
  // the download never overwrites a file.
  EXPECT_EQ(download_failure(manifest_for("hello")), failed);
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(read_bytes(destination_), "old");

  SCOPED_TRACE("a full disk");
  fs::remove(destination_);
  EXPECT_EQ(download_failure(manifest_for("hello"), {}, FullDisk()), failed);

#if KESTRUN_DEV_SEAMS
  SCOPED_TRACE("a failing digest engine");
  fs::remove(destination_);
  {
    const Manifest manifest = manifest_for("hello");
    // With the flag true, the digest engine fails while the file itself is written normally.
    const std::atomic<bool> failing{true};
    EXPECT_EQ(
        download_failure(manifest, {}, platform::native_file_ops(), platform::DigestSeam(failing)),
        failed);
  }
#endif

  SCOPED_TRACE("no service at all: nothing is created");
  fs::remove(destination_);
  // With the service stopped, the connection fails before the file would be created, so none
  // exists afterwards.
  service_.stop();
  EXPECT_EQ(download_failure(manifest_for("hello")), failed);
  EXPECT_FALSE(fs::exists(destination_));
}

TEST_F(DownloadTest, AStalledBodyTimesOut) {
  const service::ServiceClient impatient = client_with_timeout(std::chrono::milliseconds(300));
  service_.answer("GET", ARCHIVE_PATH, kestrun_kit::stalled_response("abc", 10));
  EXPECT_EQ(failure_of([&] { _download(impatient, manifest_for("abcdefghij"), destination_, {}); }),
            std::string(DOWNLOAD_FAILED));
  // The three bytes received before the stall stay written; removing them is the caller's task.
  EXPECT_EQ(read_bytes(destination_), "abc");
}

// The download waits half as long again as a JSON request for each piece of data (30 s
// against 20 s); the client's time-outs are scaled alike, so the ratio shows.
TEST_F(DownloadTest, TheDownloadWaitsLongerThanARequest) {
  // Scaled time-outs: a JSON request waits 1.6 s for data and a download 1.5 times that, 2.4 s;
  // the 2 s gap lies between the two.
  const service::ServiceClient client = client_with_timeout(std::chrono::milliseconds(1600));
  const std::chrono::milliseconds gap{2000};  // beyond 1.6 s, within 2.4 s
  service_.answer("GET", ARCHIVE_PATH, kestrun_kit::slow_response({"abcde"}, gap));
  service_.answer("GET", "/doc.json", kestrun_kit::slow_response({"{\"a\": 1}"}, gap));

  EXPECT_EQ(failure_of([&] { _download(client, manifest_for("abcde"), destination_, {}); }),
            "<no failure>");
  EXPECT_EQ(read_bytes(destination_), "abcde");
  EXPECT_EQ(failure_of([&] { client._request_json(url("/doc.json")); }),
            std::string(service::CONNECTION_FAILED));

  // And it does give up: a body that stalls ends with the download's sentence.
  fs::remove(destination_);
  // A stalled body still ends with the download's own sentence, not with CONNECTION_FAILED.
  service_.answer("GET", ARCHIVE_PATH, kestrun_kit::stalled_response("ab", 5));
  EXPECT_EQ(failure_of([&] { _download(client, manifest_for("abcde"), destination_, {}); }),
            std::string(DOWNLOAD_FAILED));
}

TEST(FileDigest, StreamsTheFile) {
  TempFolder folder;
  testing::write_bytes(folder / "empty", "");
  // The SHA-256 of empty input, so an empty file hashes to it without any read.
  EXPECT_EQ(_sha(folder / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // More than 2 MiB, so the file is hashed over several reads; the result must match the in-memory
  // digest of the same bytes.
  const std::string big(2 * 1048576 + 3, 'k');
  testing::write_bytes(folder / "big", big);
  EXPECT_EQ(_sha(folder / "big"), platform::sha256_hex(big));
  // A missing file is reported as a `std::system_error`, not as a digest of nothing.
  EXPECT_THROW(_sha(folder / "missing"), std::system_error);
}

TEST(ProgressForwarding, CallsOnceOrNotAtAll) {
  // An empty callback is skipped without error; a set one receives exactly the given percent and
  // message, once.
  _progress({}, 50, "nada");  // no callback: nothing happens
  Recorder recorder;
  _progress(recorder.callback(), 82, "Conferindo e preparando os arquivos...");
  EXPECT_EQ(recorder.reports,
            (std::vector<Report>{{82, "Conferindo e preparando os arquivos..."}}));
}

}  // namespace
}  // namespace kestrun_unified::install
