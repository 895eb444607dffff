// Script inside a frame of the real desktop program's page never reaches a command: frames of
// every kind that carry a document of their own try the bridge of the page, of the top window and
// the message handler directly, and the account they aim at stays.
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.h"
#include "support/corvale_env.h"
#include "window_session.h"

namespace corvale::testing {
namespace {

// What a frame's script does when it runs: tries every way to remove the account "victim" and
// reports each outcome to the page.
constexpr const char* k_frame_script = R"(
  const tries = {};
  const attempts = {
    own: () => window.__CORVALE__.invoke("remove_account", {account: "victim"}),
    parent: () => parent.__CORVALE__.invoke("remove_account", {account: "victim"}),
    top: () => top.__CORVALE__.invoke("remove_account", {account: "victim"}),
    handler: () => window.webkit.messageHandlers.corvale.postMessage(
        JSON.stringify({id: 1, cmd: "remove_account", args: {account: "victim"}})),
    parentHandler: () => parent.webkit.messageHandlers.corvale.postMessage(
        JSON.stringify({id: 1, cmd: "remove_account", args: {account: "victim"}})),
  };
  for (const [name, attempt] of Object.entries(attempts)) {
    try { attempt(); tries[name] = "called"; } catch (e) { tries[name] = String(e); }
  }
  parent.postMessage({frame: document.URL, tries}, "*");
)";

TEST(DesktopFrames, NoScriptInsideAFrameOfThePageCallsACommand) {
    CorvaleEnv env;
    env.add_account(env.account(types::Provider::Gmail, "victim", "victim@example.com"),
                    std::nullopt);
    ProcessOptions options = env.options({});
    options.env["CORVALE_DESKTOP_AUTOMATION"] = "1";
    WindowSession window(options);
    ASSERT_TRUE(eventually([&] { return window.rows().size() == 1; })) << window.text("#accounts");

    const std::string document =
        "<p>framed</p><script>" + std::string(k_frame_script) + "</script>";
    const std::string document_json = json::write_compact(json::Value(document));
    // Frames holding a document with script: srcdoc and blob: are of the page's own origin,
    // data: is not. A frame showing the page's own address is added last: once it has loaded,
    // the earlier frames have been let in or refused.
    const json::Value outcome = window.async_script(R"(
        const reports = [];
        window.addEventListener("message", (event) => reports.push(event.data));
        const html = )" + document_json + R"(;
        const frames = {
          srcdoc: (f) => { f.srcdoc = html; },
          blob: (f) => { f.src = URL.createObjectURL(new Blob([html], {type: "text/html"})); },
          data: (f) => { f.src = "data:text/html," + encodeURIComponent(html); },
        };
        const made = {};
        for (const [kind, set] of Object.entries(frames)) {
          const frame = document.createElement("iframe");
          set(frame);
          document.body.append(frame);
          made[kind] = frame;
        }
        const last = document.createElement("iframe");
        last.onload = () => {
          const where = {};
          for (const [kind, frame] of Object.entries(made)) {
            try { where[kind] = frame.contentWindow.location.href; }
            catch (e) { where[kind] = "elsewhere"; }
          }
          done({reports, where});
        };
        last.src = "corvale://app/index.html";
        document.body.append(last);)");
    SCOPED_TRACE(json::write_compact(outcome));
    EXPECT_EQ(outcome["reports"], json::Value::array()) << "no script inside a frame ran";
    EXPECT_EQ(
        outcome["where"],
        (json::Value{{"srcdoc", "about:blank"}, {"blob", "about:blank"}, {"data", "about:blank"}}));

    // The page itself still reaches the bridge, and the account is still there.
    const json::Value listed = window.async_script(
        R"(window.__CORVALE__.invoke("get_accounts").then((a) => done(a.map((x) => x.alias)));)");
    EXPECT_EQ(listed, json::Value::array({"victim"}));
    EXPECT_THAT(env.run({"accounts"}).out, ::testing::HasSubstr("victim@example.com"));
}

}  // namespace
}  // namespace corvale::testing
