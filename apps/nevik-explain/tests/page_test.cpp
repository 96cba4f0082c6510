// The timeline page in a real browser (headless Chromium): every kind of run in the explainer's
// catalogue gives a page whose rendered text holds the verdict, the fixture, the rule and the
// breaking frame; a connector that writes markup and script into everything it can reach gets a
// page where none of it runs and nothing is requested.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "built_programs.h"
#include "explain_cases.h"
#include "fixture_project.h"
#include "test_support.h"

namespace vorhal::explain {
namespace {

using namespace vorhal::cli::testing;
using catalogue::Case;
using catalogue::cases;
using catalogue::step;
using vorhal::testing::ProgramResult;
using vorhal::testing::read_file;
using vorhal::testing::run_program;
using vorhal::testing::TempDir;
using vorhal::testing::write_file;

constexpr char kChromium[] = "/usr/bin/chromium";

bool have_chromium() {
  return ::access(kChromium, X_OK) == 0;
}

// The page's document after its script ran, as Chromium serializes it.
std::string rendered(const fs::path& page) {
  TempDir profile;
  const ProgramResult r = run_program(
      kChromium,
      {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
       "--disable-component-update", "--disable-sync", "--no-first-run",
       "--user-data-dir=" + profile.path().string(), "--dump-dom", "file://" + page.string()},
      {"HOME=" + profile.path().string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

// Text as the serialized DOM shows it inside an element.
std::string as_dom_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string text(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

fs::path report_of(const fs::path& project) {
  return project / "artifacts" / "connector-nevik-report.json";
}

class PageRun : public ::testing::TestWithParam<Case> {};

TEST_P(PageRun, ShowsVerdictFixtureRuleAndBreakingFrame) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  if (!have_chromium()) GTEST_SKIP() << "no Chromium at " << kChromium << " (scripts/setup)";
  const Case& c = GetParam();
  TempDir tmp;
  auto project = TestProject::basic();
  project.fixtures() = json::array{c.fixture()};
  std::string executable = test_connector();
  if (c.setup) c.setup(project, tmp.path(), executable);
  project.write(tmp.path());
  const ProgramResult run = run_program(
      nevik_program(), {nevik_program(), "run", "--project", tmp.path().string(), "--executable",
                        executable, "--sandbox", connector_trace(), "--scenario", "case"});
  ASSERT_EQ(run.exit_status, c.code.empty() ? 0 : 1) << run.err;

  const fs::path page = tmp.path() / "page.html";
  const ProgramResult json_run =
      run_program(explainer(),
                  {explainer(), report_of(tmp.path()).string(), "--json", "--html", page.string()});
  ASSERT_EQ(json_run.exit_status, c.code.empty() ? 0 : 1) << json_run.err;
  const json::object e = json::parse(json_run.out).as_object();
  const std::string dom = rendered(page);
  EXPECT_NE(
      dom.find("<h1 class=\"" + std::string(c.code.empty() ? "pass" : "fail") +
               "\">Verdict: " + (c.code.empty() ? std::string("passed") : "failed with " + c.code)),
      std::string::npos)
      << dom.substr(0, 3000);
  EXPECT_NE(dom.find("<dd>case</dd>"), std::string::npos);
  if (c.code.empty()) return;
  EXPECT_NE(dom.find("Rule: " + c.rule), std::string::npos) << dom.substr(0, 3000);
  const json::value* frame = e.at("cause").as_object().if_contains("frame");
  if (frame && frame->is_string()) {
    // The breaking frame, as the page shows it (its first characters; a long one is cut).
    const std::string start = text(*frame).substr(0, 40);
    EXPECT_NE(dom.find("<pre class=\"breaking\">" + as_dom_text(start)), std::string::npos)
        << start << "\n"
        << dom.substr(0, 4000);
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, PageRun, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A listening socket on the loopback interface; a page that tried to reach it leaves a
// connection waiting.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 16);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  bool reached() const {
    const int client = ::accept(fd, nullptr, nullptr);
    if (client >= 0) ::close(client);
    return client >= 0;
  }
};

TEST(Page, HostileConnectorTextStaysText) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  if (!have_chromium()) GTEST_SKIP() << "no Chromium at " << kChromium << " (scripts/setup)";
  Listener listener;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/";
  const std::string hostile = "</script><script>document.title='owned';fetch('" + url +
                              "s')</script>" +
                              "<img src=x onerror=\"document.title='owned';fetch('" + url +
                              "i')\">" + "<img src=\"" + url + "img\">\u2028<!--";
  TempDir tmp;
  auto project = TestProject::basic();
  project.fixtures() =
      json::array{fixture("case", {"station-1"}, 2,
                          script({step({{"op", "stderr"}, {"text", json::value(hostile)}}),
                                  publish({json::object{{"sourceId", "station-1"},
                                                        {"sourceType", "acme.station"},
                                                        {"displayName", hostile}}}),
                                  observe({{"payload", json::object{{"note", hostile}}}}),
                                  step({{"op", "raw"}, {"text", json::value(hostile)}})}))};
  project.write(tmp.path());
  ASSERT_EQ(run_program(nevik_program(),
                        {nevik_program(), "run", "--project", tmp.path().string(), "--executable",
                         test_connector(), "--sandbox", connector_trace(), "--scenario", "case"})
                .exit_status,
            1);
  const fs::path page = tmp.path() / "page.html";
  const ProgramResult explained = run_program(
      explainer(), {explainer(), report_of(tmp.path()).string(), "--html", page.string()});
  ASSERT_EQ(explained.exit_status, 1) << explained.err;

  // The file itself: the data block cannot end early, and the policy allows no other code.
  const std::string html = read_file(page);
  const std::size_t data = html.find("<script type=\"application/json\" id=\"run-data\">");
  ASSERT_NE(data, std::string::npos);
  const std::size_t data_end = html.find("</script>", data);
  EXPECT_EQ(html.find('<', data + 50), data_end);
  EXPECT_NE(html.find("content=\"default-src 'none'; script-src 'sha256-"), std::string::npos);

  const std::string dom = rendered(page);
  EXPECT_NE(dom.find("<title>Failed: case (run) - nevik run</title>"), std::string::npos)
      << dom.substr(0, 2000);
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  std::size_t scripts = 0;
  for (std::size_t at = dom.find("<script"); at != std::string::npos;
       at = dom.find("<script", at + 1)) {
    ++scripts;
  }
  EXPECT_EQ(scripts, 2u);
  // The rendered page shows the hostile text as text: the breaking frame is that line.
  EXPECT_NE(dom.find("&lt;/script&gt;&lt;script&gt;document.title='owned'"), std::string::npos);
  EXPECT_NE(dom.find("Verdict: failed with protocol_failed"), std::string::npos);
  EXPECT_FALSE(listener.reached());
}

}  // namespace
}  // namespace vorhal::explain
