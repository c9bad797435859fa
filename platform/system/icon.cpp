/*
 * Turns an icon resource's run of PAM images into IconImage records and picks one of them by
 * width. ReadHeader checks one "P7" header and moves the cursor to that image's pixels.
 * ParseIconImages then copies the width × height × 4 pixel bytes that follow and repeats. It stops
 * when the bytes end or when a header or a pixel run falls short, and keeps the images read before
 * that point. LoadIconImages parses the "ICON" resource named by the id's decimal text and sorts
 * the images by width for IconOfSize to choose from.
 */
#include "platform/system/icon.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/system/resource.h"

namespace platform {
namespace {

// Caps both sides, so one pixel run is at most 1024 × 1024 × 4 = 4194304 bytes.
constexpr int kLargest = 1024;

// One header line's value after its key ("WIDTH 48"), or -1.
int Number(std::string_view value) {
    int n = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Any byte after the digits fails, so "48 " or "48\r" give -1; a minus sign is parsed, and
    // "-5" is then refused by the size checks.
    return error == std::errc() && end == value.data() + value.size() ? n : -1;
}

// The header at `at`: the image's size, and `at` moved to its pixels. False when it is none of
// ours.
bool ReadHeader(std::string_view bytes, std::size_t& at, int& width, int& height) {
    if (bytes.substr(at, 3) != "P7\n") return false;
    at += 3;
    int depth = -1, maxval = -1;
    std::string_view type;
    width = height = -1;
    for (;;) {
        const std::size_t end = bytes.find('\n', at);
        // A header line longer than 64 bytes, or one without a newline, ends the whole parse.
        if (end == std::string_view::npos || end - at > 64) return false;
        const std::string_view line = bytes.substr(at, end - at);
        at = end + 1;
        if (line == "ENDHDR") break;
        const std::size_t blank = line.find(' ');
        // Only "ENDHDR" may lack a blank; unknown keys are skipped, and a repeated key keeps its
        // last value.
        if (blank == std::string_view::npos) return false;
        const std::string_view key = line.substr(0, blank), value = line.substr(blank + 1);
        if (key == "WIDTH")
            width = Number(value);
        else if (key == "HEIGHT")
            height = Number(value);
        else if (key == "DEPTH")
            depth = Number(value);
        else if (key == "MAXVAL")
            maxval = Number(value);
        else if (key == "TUPLTYPE")
            type = value;
    }
    return depth == 4 && maxval == 255 && type == "RGB_ALPHA" && width > 0 && height > 0 &&
           width <= kLargest && height <= kLargest;
}

}  // namespace

std::vector<IconImage> ParseIconImages(std::string_view bytes) {
    std::vector<IconImage> images;
    std::size_t at = 0;
    while (at < bytes.size()) {
        IconImage image;
        if (!ReadHeader(bytes, at, image.width, image.height)) break;
        const std::size_t size = static_cast<std::size_t>(image.width) * image.height * 4;
        // A cut-off last image is dropped, and the images before it are still returned.
        if (bytes.size() - at < size) break;
        image.rgba.assign(bytes.begin() + at, bytes.begin() + at + size);
        at += size;
        images.push_back(std::move(image));
    }
    return images;
}

std::vector<IconImage> LoadIconImages(unsigned iconId) {
    const ResourceData data = LoadResource(FindResource("ICON", std::to_string(iconId)));
    if (!data.data) return {};
    auto images = ParseIconImages({reinterpret_cast<const char*>(data.data), data.size});
    std::stable_sort(images.begin(), images.end(),
                     [](const IconImage& a, const IconImage& b) { return a.width < b.width; });
    return images;
}

// With widths 16, 32 and 48, a size of 24 gives 32 and a size of 64 gives 48. The strict
// comparisons keep the first of equal widths.
const IconImage* IconOfSize(const std::vector<IconImage>& images, int size) {
    const IconImage* wider = nullptr;
    const IconImage* widest = nullptr;
    for (const IconImage& i : images) {
        if (i.width == size) return &i;
        if (i.width > size && (!wider || i.width < wider->width)) wider = &i;
        if (!widest || i.width > widest->width) widest = &i;
    }
    return wider ? wider : widest;
}

}  // namespace platform
