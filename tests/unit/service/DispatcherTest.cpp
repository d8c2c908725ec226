// The dispatcher over stand-in adapter libraries: sessions, the service's own
// functions, the failure table, session ids, releases and the one lock.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "ServiceFixture.h"
#include "platform/core/GateAnswerLimit.h"
#include "platform/core/Wipe.h"
#include "service/SessionOrder.h"

namespace brix::service::testing {
namespace {

int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class DispatcherTest : public ServiceTest {};

TEST_F(DispatcherTest, EchoCreatesSessionOnItsOwnCopyAndReleaseRemovesIt) {
  Answer a = dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                       {"minServerVersion", "1.0.22.0804"}});
  EXPECT_EQ(a["result"], "0");
  EXPECT_EQ(a["ServerVersion"], "1.0.22.0804");
  EXPECT_EQ(a["LibVersion"], "1,0,19,1022");
  EXPECT_TRUE(std::regex_match(a["SessionID"], std::regex("[0-9A-Z]{8}_SID")));

  test::SessionView v = test::sessionView(0);
  ASSERT_TRUE(v.occupied);
  EXPECT_TRUE(v.isSessionCopy);
  EXPECT_EQ(v.libraryPath, sessionCopy(0));
  EXPECT_TRUE(fs::is_regular_file(sessionCopy(0)));
  EXPECT_FALSE(fs::is_symlink(sessionCopy(0)));
  EXPECT_EQ(fs::status(sharedDataDir() + "/Tempfile/Session_0").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(readFile(sharedDataDir() + "/BrixLumacrestMainVersion"), "Lumacrest version=1.0.22.0804");
  // The adapter saw the page's origin with the unlock.
  EXPECT_NE(readFile(record_).find("Lumacrest_Unlock https://bank.example.com"), std::string::npos);

  // An existing session answers echo itself, from what it noted.
  Answer again = call(a["SessionID"], "LumacrestEcho");
  EXPECT_EQ(again["result"], "0");
  EXPECT_EQ(again["LibVersion"], "1,0,19,1022");
  EXPECT_EQ(again.count("SessionID"), 0u);
  EXPECT_EQ(again.count("InstallerVersion"), 0u);

  Answer released = call(a["SessionID"], "LumacrestRelease");
  EXPECT_EQ(released, (Answer{{"result", "0"}}));
  EXPECT_FALSE(test::sessionView(0).occupied);
  EXPECT_FALSE(fs::exists(sessionCopy(0)));
  EXPECT_EQ(countLines(readFile(record_), "Lumacrest_Release"), 1);
  // The library is gone from the process.
  EXPECT_EQ(::dlopen(sessionCopy(0).c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(DispatcherTest, NewSessionPassesOtherFunctionsToItsAdapter) {
  Answer a = dispatch({{"FunctionName", "GPKI_Anything"}, {"PathID", "712abd3ef76d4a82b64ea429dc13076c"},
                       {"minServerVersion", "1.0.3.0"}, {"data", "x"}});
  EXPECT_EQ(a["result"], "called:GPKI_Anything:x");
  EXPECT_FALSE(a["SessionID"].empty());
  EXPECT_EQ(a["ServerVersion"], "1.0.22.0804");
  EXPECT_EQ(test::sessionView(0).adapterName, kGpkiAdapter);
}

TEST_F(DispatcherTest, PairInOtherLetterCasesLoadsTheTablesLibrary) {
  Answer a = dispatch({{"FunctionName", "Echo"}, {"LibDir", "BRIX"}, {"ComName", "brixzqgpkicryptatllmqadapter"},
                       {"minServerVersion", "1.0.22.0804"}});
  EXPECT_EQ(a["result"], "0");
  test::SessionView v = test::sessionView(0);
  EXPECT_EQ(v.adapterName, kGpkiAdapter);
  EXPECT_EQ(v.libraryPath, sessionCopy(0));
}

// A release answers 0 as every method answers its result, whether or not it
// found a session to release.
TEST_F(DispatcherTest, ReleaseWithoutSessionAnswersZeroAndOpensNone) {
  for (const char* f : {"LumacrestClose", "LumacrestRelease", "LumacrestForceRelease"}) {
    bool sent = false;
    Answer a = dispatch({{"FunctionName", f}, {"SessionId", "NOPE0000_SID"}}, kPageOrigin, &sent);
    EXPECT_TRUE(sent);
    EXPECT_EQ(a, (Answer{{"result", "0"}})) << f;
  }
  EXPECT_FALSE(test::sessionView(0).occupied);
}

TEST_F(DispatcherTest, NullRequestOrOriginGivesNoAnswer) {
  rt::JsonMapPtr request(rt::parseJsonMap("{\"FunctionName\":\"Echo\"}"));
  EXPECT_EQ(handleLumacrestSession(nullptr, kPageOrigin), nullptr);
  EXPECT_EQ(handleLumacrestSession(request.get(), nullptr), nullptr);
}

struct FailureCase {
  const char* name;
  Fields fields;
  const char* unlockAnswer;   // nullptr: default "0"
  const char* versionAnswer;  // nullptr: default
  const char* expected;       // nullptr: no "result"
};

TEST_F(DispatcherTest, NewSessionFailuresAnswerTheirCodeAndFreeTheSlot) {
  const Fields ok = {{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                     {"minServerVersion", "1.0.22.0804"}};
  auto with = [&](Fields changes) {
    Fields f = ok;
    for (auto& [k, v] : changes) {
      bool replaced = false;
      for (auto& [fk, fv] : f) {
        if (fk == k) {
          fv = v;
          replaced = true;
        }
      }
      if (!replaced) f.emplace_back(k, v);
    }
    return f;
  };
  const FailureCase cases[] = {
      {"name outside the table", with({{"ComName", "BrixOther"}}), nullptr, nullptr, "61009"},
      {"empty LibDir", with({{"LibDir", ""}}), nullptr, nullptr, "61009"},
      {"empty ComName", with({{"ComName", ""}}), nullptr, nullptr, "61009"},
      {"unknown PathID keeps the page's pair, which is checked",
       with({{"PathID", "00000000000000000000000000000000"}, {"ComName", "Evil"}}), nullptr, nullptr,
       "61009"},
      {"climbing out of the folder", with({{"LibDir", ".."}, {"ComName", "../Brix/BrixZQGPKICryptATLLMQAdapter"}}),
       nullptr, nullptr, "61009"},
      {"absolute path", with({{"LibDir", "/usr/lib"}, {"ComName", "/tmp/x"}}), nullptr, nullptr, "61009"},
      {"no minServerVersion", {{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter}},
       nullptr, nullptr, "61203"},
      {"minServerVersion above", with({{"minServerVersion", "1.0.22.0805"}}), nullptr, nullptr, "61203"},
      {"minServerVersion of another shape", with({{"minServerVersion", "1.0.22"}}), nullptr, nullptr, "61203"},
      {"minLibVersion above", with({{"minLibVersion", "1.0.19.1023"}}), nullptr, nullptr, "61204"},
      {"unlock refused with a code", ok, "61905", nullptr, "61905"},
      {"unlock refused with a text", ok, "locked", nullptr, "locked"},
      {"version is an error code", ok, nullptr, "61905", "61905"},
      {"empty version", ok, nullptr, "-", nullptr},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unlockAnswer) ::setenv("BRIX_FAKE_ADAPTER_UNLOCK", c.unlockAnswer, 1);
    if (c.versionAnswer) ::setenv("BRIX_FAKE_ADAPTER_VERSION", c.versionAnswer, 1);
    Answer a = dispatch(c.fields);
    ::unsetenv("BRIX_FAKE_ADAPTER_UNLOCK");
    ::unsetenv("BRIX_FAKE_ADAPTER_VERSION");
    if (c.expected != nullptr) {
      EXPECT_EQ(a["result"], c.expected);
      // A reset answer holds the result only.
      EXPECT_EQ(a.size(), 1u);
    } else {
      EXPECT_EQ(a.count("result"), 0u);
    }
    EXPECT_FALSE(test::sessionView(0).occupied);
    EXPECT_EQ(test::sessionView(0).stamp, kNoStamp);
    EXPECT_FALSE(fs::exists(sessionCopy(0)));
  }
  // Nothing was loaded for the refused paths, so the only calls recorded are
  // those of the adapters that did load.
  EXPECT_EQ(countLines(readFile(record_), "Lumacrest_Unlock"), 8);
}

TEST_F(DispatcherTest, VersionsThatPass) {
  const char* servers[] = {"1.0.22.0804", "1,0,22,804", "0.9.99.9999", "1.0.3.0"};
  for (const char* v : servers) {
    Answer a = dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                         {"minServerVersion", v}, {"minLibVersion", "1.0.19.1022"}});
    EXPECT_EQ(a["result"], "0") << v;
    call(a["SessionID"], "LumacrestForceRelease");
  }
}

TEST_F(DispatcherTest, LibraryThatDoesNotLoadAnswers61902) {
  fs::remove(program_ + "/Brix/" + kGpkiAdapter + ".so");
  std::ofstream(program_ + "/Brix/" + kGpkiAdapter + ".so") << "not a library";
  Answer a = dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                       {"minServerVersion", "1.0.22.0804"}});
  EXPECT_EQ(a["result"], "61902");
  EXPECT_FALSE(test::sessionView(0).occupied);
  fs::remove(program_ + "/Brix/" + kGpkiAdapter + ".so");
  a = dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                {"minServerVersion", "1.0.22.0804"}});
  EXPECT_EQ(a["result"], "61902");
}

TEST_F(DispatcherTest, LibraryWithoutEntriesAnswers61906) {
  startWith("brix_fake_adapter_no_entry.so");
  Answer a = dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kWebAtmAdapter},
                       {"minServerVersion", "1.0.22.0804"}});
  EXPECT_EQ(a["result"], "61906");
  EXPECT_FALSE(test::sessionView(0).occupied);
  EXPECT_FALSE(fs::exists(sessionCopy(0, kWebAtmAdapter)));
}

TEST_F(DispatcherTest, LibraryWithCallMethodOnlyGetsJsonText) {
  startWith("brix_fake_adapter_string_only.so");
  Answer a = dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                       {"minServerVersion", "1.0.22.0804"}},
                      "https://a\"b.example");
  EXPECT_EQ(a["result"], "0");
  EXPECT_EQ(a["LibVersion"], "1,0,19,1022");
  Answer b = dispatch({{"SessionId", a["SessionID"]}, {"FunctionName", "Sign"}, {"data", "q"}},
                      "https://a\"b.example");
  EXPECT_EQ(b["result"], "called:json:Sign:q");
  EXPECT_NE(readFile(record_).find("Lumacrest_Unlock https://a\"b.example"), std::string::npos);
}

TEST_F(DispatcherTest, ValueFunctionsOfAnExistingSession) {
  const std::string id = newSession();
  EXPECT_EQ(call(id, "setLumacrestValue", {{"channel", "c1"}, {"value", "v"}})["result"], "61005");
  EXPECT_EQ(call(id, "getLumacrestValue")["result"], "61005");
  Answer set = call(id, "setLumacrestValue",
                    {{"channel", "c1"}, {"domain_list", ".example.com"}, {"value", "hello"}, {"timeout", "5"}});
  EXPECT_EQ(set["result"], "0");
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(call(id, "getLumacrestValue", {{"channel", "C1"}})["result"], "hello");
  // A page of another origin, in a session of its own, is refused the value.
  const std::string evil =
      dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                {"minServerVersion", "1.0.22.0804"}},
               "https://evil.example.org")["SessionID"];
  EXPECT_EQ(dispatch({{"SessionId", evil}, {"FunctionName", "getLumacrestValue"}, {"channel", "c1"}},
                     "https://evil.example.org")["result"],
            "");
  EXPECT_EQ(call(id, "getLumacrestValue", {{"channel", "unknown"}})["result"], "");
  // More channels with running time-outs than the site's share: a further
  // one is refused.
  for (int i = 0; i < 16; ++i) {
    call(id, "setLumacrestValue",
         {{"channel", "t" + std::to_string(i)}, {"domain_list", "a"}, {"value", "v"}, {"timeout", "10"}});
  }
  EXPECT_EQ(call(id, "setLumacrestValue", {{"channel", "x"}, {"domain_list", "a"}, {"value", "v"}})["result"],
            "61019");
}

// The value functions need the page's session: without one they answer
// 61005, and no session is opened nor adapter loaded for them.
TEST_F(DispatcherTest, ValueFunctionsOpenNoSession) {
  Answer a = dispatch({{"FunctionName", "getLumacrestValue"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                       {"minServerVersion", "1.0.22.0804"}});
  EXPECT_EQ(a["result"], "61005");
  EXPECT_EQ(a.count("SessionID"), 0u);
  EXPECT_FALSE(test::sessionView(0).occupied);
  EXPECT_EQ(countLines(readFile(record_), " Lumacrest_Unlock"), 0) << "no adapter was loaded";
}

TEST_F(DispatcherTest, GeneratedIdsAreFoundInsideLongerTextsPageIdsOnlyExactly) {
  // A page that names its session "_SID" first must not capture a generated id.
  Answer page = dispatch({{"SessionId", "_SID"}, {"FunctionName", "Count"}, {"LibDir", "Brix"},
                          {"ComName", kGpkiAdapter}, {"minServerVersion", "1.0.22.0804"}});
  EXPECT_EQ(page["result"], "1");
  EXPECT_EQ(page.count("SessionID"), 0u);
  const std::string generated = newSession();
  EXPECT_EQ(call(generated, "Count")["result"], "1");
  EXPECT_EQ(call("prefix-" + generated + "-suffix", "Count")["result"], "2");
  EXPECT_EQ(call("_SID", "Count")["result"], "2");
  // A longer text that contains the page's id is a new session of its own.
  Answer other = dispatch({{"SessionId", "x_SIDx"}, {"FunctionName", "Count"}, {"LibDir", "Brix"},
                           {"ComName", kGpkiAdapter}, {"minServerVersion", "1.0.22.0804"}});
  EXPECT_EQ(other["result"], "1");
  EXPECT_EQ(test::sessionView(2).sessionId, "x_SIDx");
  EXPECT_FALSE(test::sessionView(2).generatedId);
  EXPECT_TRUE(test::sessionView(1).generatedId);
}

TEST_F(DispatcherTest, ASessionAnswersOnlyTheOriginThatCreatedIt) {
  constexpr char kOther[] = "https://other.example";
  const std::string generated = newSession();
  Answer chosen = dispatch({{"SessionId", "page-chosen"}, {"FunctionName", "Count"}, {"LibDir", "Brix"},
                            {"ComName", kGpkiAdapter}, {"minServerVersion", "1.0.22.0804"}});
  ASSERT_EQ(chosen["result"], "1");
  for (const std::string& id : {generated, "x" + generated, std::string("page-chosen")}) {
    SCOPED_TRACE(id);
    // Another origin naming the id is a new session of its own: the owner's
    // adapter never sees its request, and a release from it releases nothing.
    const int unlocks = countLines(readFile(record_), "Lumacrest_Unlock");
    const int foreignUnlocks = countLines(readFile(record_), "Lumacrest_Unlock " + std::string(kOther));
    Answer foreign = dispatch({{"SessionId", id}, {"FunctionName", "LumacrestRelease"}}, kOther);
    EXPECT_EQ(foreign, (Answer{{"result", "0"}}));
    Answer opened = dispatch({{"SessionId", id}, {"FunctionName", "Count"}, {"LibDir", "Brix"},
                              {"ComName", kGpkiAdapter}, {"minServerVersion", "1.0.22.0804"}},
                             kOther);
    EXPECT_EQ(opened["result"], "1");
    EXPECT_EQ(countLines(readFile(record_), "Lumacrest_Unlock"), unlocks + 1);
    EXPECT_EQ(countLines(readFile(record_), "Lumacrest_Unlock " + std::string(kOther)), foreignUnlocks + 1);
    EXPECT_EQ(dispatch({{"SessionId", id}, {"FunctionName", "LumacrestForceRelease"}}, kOther),
              (Answer{{"result", "0"}}));
  }
  // The owner's sessions were never touched: their counts go on.
  EXPECT_EQ(call(generated, "Count")["result"], "1");
  EXPECT_EQ(call("page-chosen", "Count")["result"], "2");
  EXPECT_TRUE(test::sessionView(0).occupied);
  EXPECT_TRUE(test::sessionView(1).occupied);
}

TEST_F(DispatcherTest, TwoSessionsKeepSeparateLibraryInstances) {
  const std::string a = newSession();
  const std::string b = newSession();
  EXPECT_NE(a, b);
  EXPECT_EQ(call(a, "Count")["result"], "1");
  EXPECT_EQ(call(a, "Count")["result"], "2");
  EXPECT_EQ(call(b, "Count")["result"], "1");
  EXPECT_NE(call(a, "Instance")["result"], call(b, "Instance")["result"]);
  EXPECT_NE(test::sessionView(0).module, test::sessionView(1).module);
}

TEST_F(DispatcherTest, LeftoverCopyFallsBackToTheInstalledLibraryAndKeepsIt) {
  std::ofstream(sessionCopy(0)) << "leftover";
  const std::string id = newSession();
  test::SessionView v = test::sessionView(0);
  EXPECT_FALSE(v.isSessionCopy);
  EXPECT_EQ(v.libraryPath, program_ + "/Brix/" + kGpkiAdapter + ".so");
  EXPECT_EQ(call(id, "Count")["result"], "1");
  call(id, "LumacrestClose");
  EXPECT_TRUE(fs::exists(program_ + "/Brix/" + kGpkiAdapter + ".so"));
  EXPECT_EQ(readFile(sessionCopy(0)), "leftover");
}

// A start keeps nothing a previous run left in the session folders: files,
// stray entries, folders others could write to, and links (never followed).
TEST_F(DispatcherTest, StartEmptiesTheSessionFolders) {
  const std::string temp = sharedDataDir() + "/Tempfile";
  const std::string elsewhere = runDir() + "/elsewhere-session";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere + "/keep") << "x";
  std::ofstream(temp + "/stray.so") << "x";
  fs::create_directories(temp + "/Session_77/deep");
  std::ofstream(sessionCopy(3)) << "leftover";
  fs::create_directories(temp + "/Session_3/sub");
  std::ofstream(sessionCopy(4)) << "leftover";
  fs::permissions(temp + "/Session_4", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::remove_all(temp + "/Session_5");
  fs::create_directory_symlink(elsewhere, temp + "/Session_5");
  initLumacrestSession();
  EXPECT_TRUE(fs::exists(elsewhere + "/keep"));
  EXPECT_FALSE(fs::exists(temp + "/stray.so"));
  EXPECT_FALSE(fs::exists(temp + "/Session_77"));
  for (int i : {0, 3, 4, 5, 31}) {
    const std::string folder = temp + "/Session_" + std::to_string(i);
    SCOPED_TRACE(folder);
    EXPECT_FALSE(fs::is_symlink(folder));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST_F(DispatcherTest, LinksInTheSessionFoldersAreNeverFollowed) {
  // A link where the copy would go: the copy is refused, the link's target
  // is left alone and the installed library serves.
  const std::string outside = runDir() + "/outside.so";
  std::ofstream(outside) << "victim";
  fs::create_symlink(outside, sessionCopy(0));
  const std::string id = newSession();
  EXPECT_FALSE(test::sessionView(0).isSessionCopy);
  EXPECT_EQ(readFile(outside), "victim");
  call(id, "LumacrestForceRelease");
  EXPECT_TRUE(fs::is_symlink(sessionCopy(0)));

  // A linked "Tempfile" is removed at start, not followed.
  const std::string elsewhere = runDir() + "/elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere + "/keep") << "x";
  fs::remove_all(sharedDataDir() + "/Tempfile");
  fs::create_directory_symlink(elsewhere, sharedDataDir() + "/Tempfile");
  initLumacrestSession();
  EXPECT_TRUE(fs::exists(elsewhere + "/keep"));
  EXPECT_FALSE(fs::is_symlink(sharedDataDir() + "/Tempfile"));
  EXPECT_EQ(fs::status(sharedDataDir() + "/Tempfile").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(sharedDataDir() + "/Tempfile/Session_31").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(DispatcherTest, BrowserModeIgnoresCloseAndReleaseButNotForceRelease) {
  Answer a = dispatch({{"FunctionName", "LumacrestEcho"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                       {"minServerVersion", "1.0.22.0804"}, {"LumacrestMode", "1"}});
  const std::string id = a["SessionID"];
  EXPECT_EQ(call(id, "LumacrestClose"), (Answer{{"result", "0"}}));
  EXPECT_EQ(call(id, "LumacrestRelease"), (Answer{{"result", "0"}}));
  EXPECT_TRUE(test::sessionView(0).occupied);
  EXPECT_EQ(test::sessionView(0).browserMode, 1);
  EXPECT_EQ(call(id, "LumacrestForceRelease"), (Answer{{"result", "0"}}));
  EXPECT_FALSE(test::sessionView(0).occupied);
}

TEST_F(DispatcherTest, InstallerVersionFromTheSharedDataFolder) {
  std::ofstream(sharedDataDir() + "/BrixSetupVersion.txt") << "2.3.4.5\nsecond line";
  Answer a = dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                       {"minServerVersion", "1.0.22.0804"}, {"InstallerName", "Brix/Setup.exe"}});
  EXPECT_EQ(a["InstallerVersion"], "2.3.4.5\nsecond line");
  EXPECT_EQ(call(a["SessionID"], "Echo")["InstallerVersion"], "2.3.4.5\nsecond line");
  Answer none = dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                          {"minServerVersion", "1.0.22.0804"}, {"InstallerName", "Missing"}});
  EXPECT_EQ(none["InstallerVersion"], "");
}

TEST_F(DispatcherTest, StampsOrderSlotsByCreation) {
  EXPECT_EQ(getOldestSessionIndex(), -1);
  EXPECT_FALSE(stampSession(kSessionSlotCount));
  EXPECT_FALSE(stampSession(-1));
  ASSERT_TRUE(stampSession(5));
  ASSERT_TRUE(stampSession(2));
  ASSERT_TRUE(stampSession(9));
  EXPECT_NE(test::sessionView(5).stamp, test::sessionView(2).stamp);
  EXPECT_EQ(getOldestSessionIndex(), 5);
  clearSessionStamp(5);
  EXPECT_EQ(getOldestSessionIndex(), 2);
  clearSessionStamp(2);
  clearSessionStamp(9);
  EXPECT_EQ(getOldestSessionIndex(), -1);
  releaseSession(-1);  // nothing to do
}

// A page holding every slot gives up its own session used longest ago: a
// call keeps a session, however old.
TEST_F(DispatcherTest, ThirtyThirdSessionOfAPageTakesItsOwnUsedLongestAgo) {
  std::vector<std::string> ids;
  for (int i = 0; i < kSessionSlotCount; ++i) {
    ids.push_back(newSession());
    test::advanceSessionClock(1);
  }
  EXPECT_EQ(call(ids[0], "Count")["result"], "1");
  EXPECT_EQ(call(ids[1], "Count")["result"], "1");
  test::advanceSessionClock(1);
  const std::string newest = newSession();
  EXPECT_EQ(test::sessionView(2).sessionId, newest);
  EXPECT_EQ(test::sessionView(0).sessionId, ids[0]);
  EXPECT_EQ(test::sessionView(1).sessionId, ids[1]);
  // The evicted adapter was told to release; the new session has a copy of
  // its own in the same folder, and the first kept its instance.
  EXPECT_EQ(countLines(readFile(record_), " Lumacrest_Release"), 1);
  EXPECT_EQ(call(newest, "Count")["result"], "1");
  EXPECT_EQ(call(ids[0], "Count")["result"], "2");
  // The evicted id is unknown now: it starts a new session, evicting the
  // one used longest ago of those left, the fourth.
  test::advanceSessionClock(1);
  Answer again = call(ids[2], "Count", {{"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                                        {"minServerVersion", "1.0.22.0804"}});
  EXPECT_EQ(again["result"], "1");
  EXPECT_EQ(test::sessionView(3).sessionId, ids[2]);
}

// With every slot taken, a page opening sessions gives up its own: another
// origin's session (a bank's, with its open gate) stays, and an origin
// holding fewer than the others keeps what it has.
TEST_F(DispatcherTest, AFullTableTakesTheSlotFromTheOriginHoldingTheMost) {
  constexpr char kEvil[] = "https://evil.example";
  constexpr char kThird[] = "https://third.example";
  auto openFrom = [](const char* origin) {
    Answer a = dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                         {"minServerVersion", "1.0.22.0804"}},
                        origin);
    EXPECT_EQ(a["result"], "0") << origin;
    return a["SessionID"];
  };
  auto alive = [](const std::string& id, const char* origin) {
    return dispatch({{"SessionId", id}, {"FunctionName", "Count"}}, origin)["result"] != "61009";
  };
  const std::string bank = newSession();  // the oldest of all
  std::vector<std::string> evil;
  for (int i = 0; i < 40; ++i) evil.push_back(openFrom(kEvil));
  EXPECT_TRUE(alive(bank, kPageOrigin)) << "the bank's session survives another page's forty";
  EXPECT_FALSE(alive(evil[0], kEvil)) << "the page gave up its own oldest";
  EXPECT_TRUE(alive(evil[39], kEvil));
  // A third origin takes its place from the one holding the most, not from
  // the bank; then the bank opening one more gives up none of its own.
  const std::string third = openFrom(kThird);
  const std::string bank2 = newSession();
  EXPECT_TRUE(alive(bank, kPageOrigin));
  EXPECT_TRUE(alive(bank2, kPageOrigin));
  EXPECT_TRUE(alive(third, kThird));
}

// Split evenly, each site opening one more gives up its own session used
// longest ago, though the other's are older.
TEST_F(DispatcherTest, AFullTableSplitEvenlyEachSiteGivesUpItsOwn) {
  constexpr char kEvil[] = "https://evil.example";
  auto openFrom = [](const char* origin) {
    test::advanceSessionClock(1);
    return dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                     {"minServerVersion", "1.0.22.0804"}},
                    origin)["SessionID"];
  };
  auto alive = [](const std::string& id, const char* origin) {
    return dispatch({{"SessionId", id}, {"FunctionName", "Count"}}, origin)["result"] != "61009";
  };
  std::vector<std::string> bank, evil;
  for (int i = 0; i < kSessionSlotCount / 2; ++i) bank.push_back(openFrom(kPageOrigin));
  for (int i = 0; i < kSessionSlotCount / 2; ++i) evil.push_back(openFrom(kEvil));
  const std::string evilNew = openFrom(kEvil);
  const std::string bankNew = openFrom(kPageOrigin);
  EXPECT_FALSE(alive(evil[0], kEvil));
  EXPECT_FALSE(alive(bank[0], kPageOrigin));
  for (std::size_t i = 1; i < bank.size(); ++i) EXPECT_TRUE(alive(bank[i], kPageOrigin));
  for (std::size_t i = 1; i < evil.size(); ++i) EXPECT_TRUE(alive(evil[i], kEvil));
  EXPECT_TRUE(alive(evilNew, kEvil));
  EXPECT_TRUE(alive(bankNew, kPageOrigin));
}

Answer openFrom(const std::string& origin, const char* comName = kGpkiAdapter) {
  return dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", comName},
                   {"minServerVersion", "1.0.22.0804"}},
                  origin.c_str());
}
bool alive(const std::string& id, const std::string& origin) {
  return dispatch({{"SessionId", id}, {"FunctionName", "Count"}}, origin.c_str())["result"] != "61009";
}

// A page's subdomains are one site: thirty of them holding one session
// each hold thirty to the bank's two (one per component), so when the table
// is full they give up their own.
TEST_F(DispatcherTest, ASitesSubdomainsShareOneShareOfAFullTable) {
  const std::string bankGpki = openFrom(kPageOrigin)["SessionID"];
  const std::string bankWebAtm = openFrom(kPageOrigin, kWebAtmAdapter)["SessionID"];
  auto sub = [](int i) { return "https://s" + std::to_string(i) + ".evil.example"; };
  std::vector<std::string> evil;
  for (int i = 0; i < 30; ++i) evil.push_back(openFrom(sub(i))["SessionID"]);
  EXPECT_EQ(test::sessionView(31).sessionId, evil[29]) << "the table is full";
  for (int i = 30; i < 70; ++i) EXPECT_EQ(openFrom(sub(i))["result"], "0");
  EXPECT_TRUE(alive(bankGpki, kPageOrigin));
  EXPECT_TRUE(alive(bankWebAtm, kPageOrigin));
  EXPECT_FALSE(alive(evil[0], sub(0)));
  // The components are told the site, not the origin.
  const std::string subSession = openFrom("https://a.b.evil.example:8443")["SessionID"];
  EXPECT_EQ(dispatch({{"SessionId", subSession}, {"FunctionName", "Site"}}, "https://a.b.evil.example:8443")["result"],
            "https://evil.example");
  EXPECT_EQ(dispatch({{"SessionId", bankGpki}, {"FunctionName", "Site"}})["result"], "https://example.com");
}

// Flows of sixteen sites, a session per component each, their gates opened,
// hold every slot: a new session is refused with its own code and no session ends; once they
// were left unused for the minimum life they give way, the ones created
// first first, two for each new flow (its session and the place it holds),
// while one called within the life stays.
TEST_F(DispatcherTest, ANewSessionIsRefusedUntilASessionIsLeft) {
  auto site = [](int i) { return "https://s" + std::to_string(i / 2) + ".example"; };
  std::vector<std::string> ids;
  for (int i = 0; i < kSessionSlotCount; ++i) {
    const Answer a = openFrom(site(i), i % 2 == 0 ? kGpkiAdapter : kWebAtmAdapter);
    EXPECT_EQ(a.at("result"), "0") << i;
    ids.push_back(a.at("SessionID"));
    // Their pages open their gates with the user's own values: none gives
    // way for waiting in a kept place.
    dispatch({{"SessionId", ids.back()}, {"FunctionName", "OpenGate"}}, site(i).c_str());
  }
  for (int i = 0; i < 3; ++i) {
    const Answer refused = openFrom(kPageOrigin);
    EXPECT_EQ(refused.at("result"), std::to_string(kResultNoSessionPlace));
    EXPECT_EQ(refused.count("SessionID"), 0u) << "no session was made";
  }
  EXPECT_EQ(countLines(readFile(record_), " Lumacrest_Release"), 0);
  EXPECT_EQ(countLines(readFile(record_), " Lumacrest_Unlock"), kSessionSlotCount) << "nothing loaded for them";
  // Just short of the life every session is in use; the first is called.
  test::advanceSessionClock(sessionLifeMs() - 10);
  EXPECT_TRUE(alive(ids[0], site(0)));
  EXPECT_EQ(openFrom(kPageOrigin)["result"], std::to_string(kResultNoSessionPlace));
  test::advanceSessionClock(10);
  EXPECT_EQ(openFrom(kPageOrigin)["result"], "0");
  EXPECT_EQ(openFrom("https://other.example")["result"], "0");
  EXPECT_TRUE(alive(ids[0], site(0)));
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(alive(ids[i], site(i))) << i;
  EXPECT_TRUE(alive(ids[5], site(5)));
}

// A bank's page that left 31 sessions opens its GPKI session, then its
// WebATM one before it answers its gate: the second takes the place of one
// the bank left, never of its first; and while the bank is kept, pages of
// other sites (a fresh site for each session) end no session of it, and its
// new sessions take the places of theirs that wait in kept places.
TEST_F(DispatcherTest, AKeptBanksFlowsKeepTheirPlaces) {
  gateAnswerLimit().record(GateComponent::Gpki, "https://example.com", GateAnswer::Right, monotonicMs());
  std::vector<std::string> left;
  for (int i = 0; i < kSessionSlotCount - 1; ++i) {
    left.push_back(openFrom(kPageOrigin)["SessionID"]);
    test::advanceSessionClock(1);
  }
  const std::string gpki = openFrom(kPageOrigin)["SessionID"];
  test::advanceSessionClock(1);
  EXPECT_EQ(call(gpki, "Count")["result"], "1");  // its challenge
  const Answer webAtm = openFrom(kPageOrigin, kWebAtmAdapter);
  EXPECT_EQ(webAtm.at("result"), "0");
  EXPECT_EQ(call(gpki, "Count")["result"], "2") << "its first session is in flight";
  EXPECT_FALSE(alive(left[0], kPageOrigin)) << "the one it left first";
  // Fresh sites take the places the bank left, each with one held for its
  // other component, and then are refused.
  int opened = 0;
  int refused = 0;
  for (int i = 0; i < 2 * kSessionSlotCount; ++i) {
    const std::string result = openFrom("https://f" + std::to_string(i) + ".example")["result"];
    opened += result == "0" ? 1 : 0;
    refused += result == std::to_string(kResultNoSessionPlace) ? 1 : 0;
  }
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(refused, 2 * kSessionSlotCount - opened);
  EXPECT_TRUE(alive(gpki, kPageOrigin));
  EXPECT_TRUE(alive(webAtm.at("SessionID"), kPageOrigin));
  // Ten more flows of the bank, none refused, none losing the one before.
  std::string previous = gpki;
  for (int flow = 0; flow < 10; ++flow) {
    test::advanceSessionClock(1);
    const Answer a = openFrom(kPageOrigin);
    ASSERT_EQ(a.at("result"), "0") << flow;
    EXPECT_TRUE(alive(previous, kPageOrigin)) << flow;
    previous = a.at("SessionID");
  }
}

// Bank flows against a holder and a flood of fresh sites through the
// dispatcher, on the test's session clock: a new GPKI session, its
// challenge, the server's answer 0.3 s later, the WebATM session (before or
// after the answer), three calls on both. No flow is broken after it began;
// a bank kept before or during the attack completes every flow.
TEST_F(DispatcherTest, BankFlowsAgainstAHolderAndAFlood) {
  enum class Values { KeptBefore, KeptDuring, BuiltIn };
  struct Row {
    const char* name;
    Values values;
    bool webAtmBeforeAnswer;
    bool holder;  // else a fresh site every 1.5 s
  };
  const Row rows[] = {
      {"kept before, holder", Values::KeptBefore, false, true},
      {"kept during, holder", Values::KeptDuring, false, true},
      {"kept during, WebATM before the answer, holder", Values::KeptDuring, true, true},
      {"built-in values, holder", Values::BuiltIn, false, true},
      {"built-in values, WebATM before the answer, holder", Values::BuiltIn, true, true},
      {"kept during, fresh sites", Values::KeptDuring, false, false},
      {"built-in values, fresh sites", Values::BuiltIn, false, false},
      {"built-in values, WebATM before the answer, fresh sites", Values::BuiltIn, true, false},
  };
  constexpr int kFlows = 3;
  constexpr int kHeld = kSessionSlotCount - 1;
  constexpr std::int64_t kTick = 500;
  int rowNumber = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    releaseAllAdapters();
    initLumacrestSession();
    const std::string tag = std::to_string(rowNumber++);
    const std::string bank = "https://bank" + tag + ".example";
    const bool ownValues = row.values != Values::BuiltIn;
    if (row.values == Values::KeptBefore) {
      gateAnswerLimit().record(GateComponent::Gpki, bank, GateAnswer::Right, monotonicMs());
    }
    // The holder: 31 sessions over 4 sites of its own, both components in
    // turn, each called once a minute; it opens again what it lost.
    struct Held {
      std::string origin, id;
      const char* comName;
    };
    std::vector<Held> held;
    for (int k = 0; k < kHeld; ++k) {
      held.push_back({"https://h" + std::to_string(k % 4) + "-" + tag + ".example", "",
                      (k / 4) % 2 == 0 ? kGpkiAdapter : kWebAtmAdapter});
    }
    std::int64_t clock = 0;
    int fresh = 0;
    int attackerOpened = 0;
    auto tick = [&]() {
      test::advanceSessionClock(kTick);
      clock += kTick;
      if (row.holder) {
        for (Held& h : held) {
          if (!h.id.empty() && clock % 60'000 == 0 && !alive(h.id, h.origin)) h.id.clear();
          if (h.id.empty()) {
            const Answer a = openFrom(h.origin, h.comName);
            if (a.count("SessionID") != 0 && a.at("result") == "0") h.id = a.at("SessionID");
            attackerOpened += h.id.empty() ? 0 : 1;
          }
        }
      } else if (clock % 1500 == 0) {
        attackerOpened +=
            openFrom("https://f" + std::to_string(fresh++) + "-" + tag + ".example")["result"] == "0" ? 1 : 0;
      }
    };
    auto wait = [&](std::int64_t ms) {
      for (std::int64_t end = clock + ms; clock < end;) tick();
    };
    auto open = [&](const char* comName) {
      const Answer a = openFrom(bank, comName);
      return a.count("SessionID") != 0 && a.at("result") == "0" ? a.at("SessionID") : std::string();
    };
    wait(sessionLifeMs() + sessionLifeMs() / 4);  // the attacker settles in
    int completed = 0, refusedAtTheDoor = 0, broken = 0;
    for (int flow = 0; flow < kFlows; ++flow) {
      std::string gpki;
      for (int i = 0; i < 10 && gpki.empty(); ++i) {
        gpki = open(kGpkiAdapter);
        if (gpki.empty()) wait(1000);
      }
      if (gpki.empty()) {
        ++refusedAtTheDoor;
        continue;
      }
      std::vector<std::string> sessions{gpki};
      bool ok = alive(gpki, bank);  // the challenge
      auto webAtm = [&]() {
        sessions.push_back(open(kWebAtmAdapter));
        return !sessions.back().empty();
      };
      if (row.webAtmBeforeAnswer) ok = webAtm() && ok;
      wait(kTick);
      ok = ok && dispatch({{"SessionId", gpki}, {"FunctionName", ownValues ? "OpenGate" : "OpenGateBuiltIn"}},
                          bank.c_str())["result"] == "0";
      if (ok && ownValues) gateAnswerLimit().record(GateComponent::Gpki, bank, GateAnswer::Right, monotonicMs());
      if (!row.webAtmBeforeAnswer) ok = ok && webAtm();
      for (int call = 0; call < 3 && ok; ++call) {
        wait(call % 2 == 0 ? 1000 : 2000);
        for (const std::string& id : sessions) ok = alive(id, bank) && ok;
      }
      ++(ok ? completed : broken);
      wait(5000);
    }
    EXPECT_EQ(broken, 0) << completed << " completed, " << refusedAtTheDoor << " refused at the door";
    // Against fresh sites a bank not kept yet races them for the places
    // that come free: it may be refused at the door.
    if (row.values == Values::KeptBefore || (row.values == Values::KeptDuring && row.holder)) {
      EXPECT_EQ(completed, kFlows) << refusedAtTheDoor << " refused at the door";
    }
    EXPECT_GT(attackerOpened, row.holder ? kHeld - 1 : 10);
  }
}

// Forty sites open WebATM sessions and answer their gates, then a bank with
// its own values, not kept yet, runs ten flows, trying a refused opening
// again every 2 s. The built-in values are anyone's: such a gate earns a
// session nothing, so the sessions waiting in kept places give way once
// they waited, the bank's first flow gets in, answers and is kept, and the
// rest take waiting sessions at once. A gate opened with the user's own
// values keeps its waiting session: the bank is refused at the door.
TEST_F(DispatcherTest, AGateOpenedWithTheBuiltInValuesHoldsNoKeptPlace) {
  struct Row {
    const char* gate;
    int completed;
  } const rows[] = {{"OpenGateBuiltIn", 10}, {"OpenGate", 0}};
  int rowNumber = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.gate);
    releaseAllAdapters();
    initLumacrestSession();
    const std::string tag = std::to_string(rowNumber++);
    const std::string bank = "https://bank" + tag + ".example";
    std::vector<std::pair<std::string, std::string>> sites;  // origin, session
    for (int i = 0; i < 40; ++i) {
      const std::string origin = "https://f" + std::to_string(i) + "-" + tag + ".example";
      const Answer a = openFrom(origin, kWebAtmAdapter);
      if (a.count("SessionID") == 0 || a.at("result") != "0") continue;
      EXPECT_EQ(dispatch({{"SessionId", a.at("SessionID")}, {"FunctionName", row.gate}}, origin.c_str())["result"], "0");
      sites.emplace_back(origin, a.at("SessionID"));
    }
    EXPECT_EQ(sites.size(), static_cast<std::size_t>(kSessionSlotCount / 2)) << "each holds a place for its other component";
    int completed = 0;
    int refusals = 0;
    for (int flow = 0; flow < 10; ++flow) {
      std::string gpki;
      // Within the life: the sites' sessions stay in use.
      for (int i = 0; i < 20 && gpki.empty(); ++i) {
        const Answer a = openFrom(bank, kGpkiAdapter);
        if (a.count("SessionID") != 0 && a.at("result") == "0") {
          gpki = a.at("SessionID");
        } else {
          EXPECT_EQ(a.at("result"), std::to_string(kResultNoSessionPlace));
          ++refusals;
          test::advanceSessionClock(2000);
          // The sites keep their sessions in use.
          for (const auto& [origin, id] : sites) alive(id, origin);
        }
      }
      if (gpki.empty()) continue;
      bool ok = dispatch({{"SessionId", gpki}, {"FunctionName", "OpenGate"}}, bank.c_str())["result"] == "0";
      if (ok) gateAnswerLimit().record(GateComponent::Gpki, bank, GateAnswer::Right, monotonicMs());
      const Answer webAtm = openFrom(bank, kWebAtmAdapter);
      ok = ok && webAtm.at("result") == "0" && alive(gpki, bank) && alive(webAtm.at("SessionID"), bank);
      completed += ok ? 1 : 0;
      dispatch({{"SessionId", gpki}, {"FunctionName", "LumacrestRelease"}}, bank.c_str());
      if (webAtm.count("SessionID") != 0) {
        dispatch({{"SessionId", webAtm.at("SessionID")}, {"FunctionName", "LumacrestRelease"}}, bank.c_str());
      }
      test::advanceSessionClock(1000);
    }
    EXPECT_EQ(completed, row.completed) << refusals << " openings refused";
    // The first flow waited no longer than the wait in a kept place.
    if (row.completed > 0) {
      EXPECT_LE(refusals * 2000, waitInKeptPlaceMs(sessionLifeMs()) + 2000);
    }
  }
}

TEST_F(DispatcherTest, ReleaseAllGoesInCreationOrderAndDeletesLooseLibraries) {
  const std::string a = newSession();
  const std::string b = newSession(kWebAtmAdapter);
  call(a, "LumacrestForceRelease");
  const std::string c = newSession();  // slot 0 again, but created last
  const std::string bInstance = call(b, "Instance")["result"];
  const std::string cInstance = call(c, "Instance")["result"];
  std::ofstream(sharedDataDir() + "/.hidden.so") << "x";
  std::ofstream(sharedDataDir() + "/left.so") << "x";
  std::ofstream(sharedDataDir() + "/keep.txt") << "x";
  const std::size_t before = readFile(record_).size();
  releaseAllAdapters();
  const std::string rec = readFile(record_).substr(before);
  const auto bAt = rec.find(bInstance + " Lumacrest_Release");
  const auto cAt = rec.find(cInstance + " Lumacrest_Release");
  ASSERT_NE(bAt, std::string::npos);
  ASSERT_NE(cAt, std::string::npos);
  EXPECT_LT(bAt, cAt);
  EXPECT_FALSE(test::sessionView(0).occupied);
  EXPECT_FALSE(test::sessionView(1).occupied);
  EXPECT_EQ(getOldestSessionIndex(), -1);
  EXPECT_FALSE(fs::exists(sharedDataDir() + "/.hidden.so"));
  EXPECT_FALSE(fs::exists(sharedDataDir() + "/left.so"));
  EXPECT_TRUE(fs::exists(sharedDataDir() + "/keep.txt"));
  EXPECT_TRUE(fs::exists(program_ + "/Brix/" + std::string(kGpkiAdapter) + ".so"));
}

TEST_F(DispatcherTest, LibraryThatStaysLoadedIsNotUnmapped) {
  const std::string id = newSession();
  // Someone else holds the copy: dlclose can't drop it.
  void* extra = ::dlopen(sessionCopy(0).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(extra, nullptr);
  call(id, "LumacrestForceRelease");
  EXPECT_FALSE(test::sessionView(0).occupied);
  // Still mapped and callable.
  auto callMethod = reinterpret_cast<const char* (*)(const char*)>(::dlsym(extra, "callMethod"));
  ASSERT_NE(callMethod, nullptr);
  EXPECT_STREQ(callMethod("{\"FunctionName\":\"Ping\"}"), "called:json:Ping:");
  EXPECT_EQ(::dlclose(extra), 0);
}

TEST_F(DispatcherTest, NextSessionInTheSlotOfALibraryThatStayedLoadedGetsAFreshInstance) {
  const std::string first = newSession();
  EXPECT_EQ(call(first, "Count")["result"], "1");
  EXPECT_EQ(call(first, "Count")["result"], "2");
  const std::string staleInstance = call(first, "Instance")["result"];
  void* extra = ::dlopen(sessionCopy(0).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(extra, nullptr);
  call(first, "LumacrestForceRelease");
  ASSERT_FALSE(test::sessionView(0).occupied);

  // The loader finds objects by path: the same path must not hand the next
  // page the instance (and state) of the session before it.
  const std::string next = newSession();
  ASSERT_EQ(test::sessionView(0).sessionId, next);
  EXPECT_NE(call(next, "Instance")["result"], staleInstance);
  EXPECT_EQ(call(next, "Count")["result"], "1");
  call(next, "LumacrestForceRelease");
  EXPECT_EQ(::dlclose(extra), 0);
}

TEST_F(DispatcherTest, RequestsFromManyThreadsNeverOverlap) {
  const std::string id = newSession();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> seen(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) seen[t].push_back(call(id, "Count")["result"]);
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(all.count("200"), 1u);
}

TEST_F(DispatcherTest, ReleaseAllWhileRequestsRun) {
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) {
      Answer a = dispatch({{"FunctionName", "Count"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                           {"minServerVersion", "1.0.22.0804"}});
      call(a["SessionID"], "Count");
    }
  });
  for (int i = 0; i < 20; ++i) releaseAllAdapters();
  stop.store(true);
  worker.join();
}

}  // namespace
}  // namespace brix::service::testing
