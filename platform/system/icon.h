#pragma once
// The program's icons: an icon resource holds the images of one icon in several sizes (as an
// icon file does), each a PAM image (netpbm "P7": WIDTH, HEIGHT, DEPTH 4, MAXVAL 255, TUPLTYPE
// RGB_ALPHA, then the pixels, top row first), one after the other. Nothing but the image's own
// alpha is transparent.
#include <string_view>
#include <vector>

namespace platform {

struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;  // width * height pixels, R G B A
};

// The images of the bytes, in their order; stops at the first that is not a whole image.
std::vector<IconImage> ParseIconImages(std::string_view bytes);
// The images of icon resource `iconId`, smallest first; none when it is missing.
std::vector<IconImage> LoadIconImages(unsigned iconId);
// The image of `images` that is `size` pixels wide, else the smallest wider one, else the widest;
// null when there is none.
const IconImage* IconOfSize(const std::vector<IconImage>& images, int size);

}  // namespace platform
