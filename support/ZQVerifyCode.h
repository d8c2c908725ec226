#pragma once
// The verification code's pieces the dialog and its tests share.
#include <cstddef>
#include <string>

namespace brix::support {

inline constexpr std::size_t kVerifyCodeLength = 6;

// The characters a code of these sets is drawn from (bit 1 digits, 2 small
// letters, 4 capitals; none of them: all three).
std::u16string verifyCodeAlphabet(int charsets);
// Six characters drawn uniformly from the kernel's source; false (code
// wiped) when no random bytes come.
bool makeVerifyCode(int charsets, char16_t (&code)[kVerifyCodeLength + 1]);
// The slots of the code edit, OK, Cancel and the new-code button.
void verifyCodeSlots(int (&out)[4]);
// The code of the open dialog (empty when none), for tests that type it.
std::u16string shownVerifyCode();

}  // namespace brix::support
