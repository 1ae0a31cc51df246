/*
 * Checks aDefs_GetModelName against a table of known model numbers, and checks that numbers in the
 * gaps, zero, negatives and both int extremes all come back as "Unknown".
 */
#include "aDefs.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(aDefs, ModelNames)
{
    const struct {
        int model;
        const char* name;
    } cases[] = {
        {4, "Dravik"},   {5, "Ostrel"},   {13, "Pemmar"},  {14, "Ravost"},  {15, "Sennik"},
        {16, "Tavrel"},  {17, "Ulmark"},  {18, "Vennor"},  {19, "Yarrik"},  {20, "Zolbek"},
        {21, "Krevan"},  {22, "Lostra"},  {23, "Mirvek"},  {24, "Nesko"},
        // Gaps and strangers.
        {3, "Unknown"},  {6, "Unknown"},  {9, "Unknown"},  {12, "Unknown"}, {25, "Unknown"},
        {0, "Unknown"},  {-1, "Unknown"}, {INT_MIN, "Unknown"}, {INT_MAX, "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(aDefs_GetModelName(c.model), c.name) << "model " << c.model;
    }
}

}  // namespace
