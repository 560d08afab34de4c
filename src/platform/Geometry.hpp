#pragma once

// Points, sizes and rectangles in global display coordinates: points (not pixels), y growing downwards,
// the main display's top-left corner at (0, 0).

namespace quendrift {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double width() const { return size.width; }
    double height() const { return size.height; }

    bool operator==(const Rect&) const = default;
};

}  // namespace quendrift
