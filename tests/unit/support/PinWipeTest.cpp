// The PIN leaves no copy in released memory: the dialog's edit text, the
// PIN text and every temporary are wiped before they are freed.
#include "tests/testkit/FreedBlockWatch.h"
#include "tests/unit/support/PinDialogFixture.h"

namespace brix::test {

namespace freed = brix::testkit::freed;

TEST_F(PinDialogs, PinBytesAreWipedAfterTheDialogReturns) {
  struct Case {
    const char* name;
    std::string marker;
  };
  // The field holds UTF-16; the PIN text and the copy hold bytes.
  const Case cases[] = {{"bytes", "735194"}, {"utf-16", std::string("7\0003\0005\0001\0009\0004\0", 12)}};
  for (const Case& c : cases) {
    for (int choice : {1, 2}) {
      SCOPED_TRACE(c.name);
      freed::start(c.marker);
      host.queue(choice == 2 ? sp::kPasswordTemplate : sp::kPadTemplate, [choice](ui::test::Session& s) {
        if (choice == 2) {
          s.type(u"735194");
        } else {
          ASSERT_TRUE(s.pressOnscreen(u"7351"));
          s.type(u"94");
          s.click(sp::kIdNewLayout);
        }
        s.click(sp::kIdOk);
      });
      const PinResult r = request(0, choice);
      EXPECT_EQ(0, freed::stop());
      EXPECT_EQ("735194", r.pin);
    }
  }
}

}  // namespace brix::test
