#include "platform/PictureConverter.hpp"

#include <algorithm>
#include <cmath>

namespace quendrift::platform {

Rect fitPicture(Size source, Size target, bool preserveAspect) {
    Rect whole{{0, 0}, target};
    if (!preserveAspect || source.width < 1 || source.height < 1) return whole;
    double scale = std::min(target.width / source.width, target.height / source.height);
    auto side = [](double wanted, double limit) {
        double v = std::floor(wanted);
        if (v >= limit - 1) return limit;  // a sliver of less than a pixel is not worth a border
        v = std::floor(v / 2) * 2;
        return std::max(2.0, v);
    };
    return Rect{{0, 0}, {side(source.width * scale, target.width), side(source.height * scale, target.height)}};
}

}  // namespace quendrift::platform
