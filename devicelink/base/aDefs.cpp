/*
 * Maps a model number to its product name through a constant table whose first entry is model 4.
 */
#include "aDefs.h"

#include <array>
#include <cstddef>

namespace {

constexpr int kFirstModel = 4;

// Indexed by model - kFirstModel; numbers 6 to 12 were never products.
constexpr std::array<const char*, 21> kModelNames{
    "Dravik",  "Ostrel",  "Unknown", "Unknown", "Unknown", "Unknown", "Unknown",
    "Unknown", "Unknown", "Pemmar",  "Ravost",  "Sennik",  "Tavrel",  "Ulmark",
    "Vennor",  "Yarrik",  "Zolbek",  "Krevan",  "Lostra",  "Mirvek",  "Nesko",
};

}  // namespace

const char* aDefs_GetModelName(int model)
{
    // Models 4 to 24 are in range: model 13 reads index 9, while 3 or 25 gives "Unknown".
    if (model < kFirstModel || model >= kFirstModel + static_cast<int>(kModelNames.size())) {
        return "Unknown";
    }
    return kModelNames[static_cast<size_t>(model - kFirstModel)];
}
