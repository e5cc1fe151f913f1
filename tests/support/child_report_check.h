// The one check of what an isolated child reported, for every test that runs its body in one.
#ifndef KELVORA_TESTS_SUPPORT_CHILD_REPORT_CHECK_H
#define KELVORA_TESTS_SUPPORT_CHILD_REPORT_CHECK_H

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "isolated_child.h"

// Why the test cannot run here, or an empty text: the child's namespaces could
// not be made, or its text opens with `skipMark` (it found this machine
// lacking something the test needs; an empty mark never matches).
inline std::string childSkipReason(const ChildReport& report, const std::string& skipMark)
{
    if (report.skipped) {
        return "no namespaces here: " + report.text;
    }
    if (!skipMark.empty() && report.text.rfind(skipMark, 0) == 0) {
        return report.text;
    }
    return {};
}

// Whether the child ran its body to the end and exited cleanly.
inline testing::AssertionResult childExitedCleanly(const ChildReport& report)
{
    if (WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "the child ended with wait status " << report.status << ": " << report.text;
}

// Skips the test where the child could not run it, and ends it as failed
// unless the child exited cleanly. A macro: only the test body itself can
// skip or end the test.
#define ASSERT_CHILD_RAN(report, skipMark)                                             \
    do {                                                                               \
        const std::string childSkipReasonText = childSkipReason((report), (skipMark)); \
        if (!childSkipReasonText.empty()) {                                            \
            GTEST_SKIP() << childSkipReasonText;                                       \
        }                                                                              \
        ASSERT_TRUE(childExitedCleanly(report));                                       \
    } while (false)

#endif  // KELVORA_TESTS_SUPPORT_CHILD_REPORT_CHECK_H
