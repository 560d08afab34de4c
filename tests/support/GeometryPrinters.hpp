#pragma once

#include "platform/Geometry.hpp"

#include <ostream>

// Readable points, sizes and rectangles in test failure messages.
namespace quendrift {

inline void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
inline void PrintTo(const Size& s, std::ostream* os) { *os << s.width << " × " << s.height; }
inline void PrintTo(const Rect& r, std::ostream* os) {
    PrintTo(r.origin, os);
    *os << " ";
    PrintTo(r.size, os);
}

}  // namespace quendrift
