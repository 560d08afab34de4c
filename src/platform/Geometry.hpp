#pragma once

// Points, sizes and rectangles in global display coordinates: points (not pixels), y growing downwards,
// the main display's top-left corner at (0, 0). The same types describe areas of pictures, in pixels.

#include <algorithm>
#include <cmath>
#include <limits>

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

    // ---- Arithmetic on rectangles reported by the system ----------------------------------------
    // A negative width or height extends the other way, and the null rectangle (infinite origin)
    // stands for "no rectangle", the result of an intersection of rectangles that do not meet.

    static Rect null() {
        constexpr double inf = std::numeric_limits<double>::infinity();
        return {{inf, inf}, {0, 0}};
    }
    bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }
    // Null, or without area.
    bool isEmpty() const { return isNull() || size.width == 0 || size.height == 0; }
    bool isFinite() const {
        return std::isfinite(origin.x) && std::isfinite(origin.y) && std::isfinite(size.width) &&
               std::isfinite(size.height);
    }

    // The same area with a non-negative width and height.
    Rect standardized() const {
        if (isNull()) return *this;
        return {{std::min(origin.x, origin.x + size.width), std::min(origin.y, origin.y + size.height)},
                {std::abs(size.width), std::abs(size.height)}};
    }

    // Shrinks (positive d) or grows (negative d) the area on every side; null when nothing is left.
    Rect insetBy(double dx, double dy) const {
        if (isNull()) return *this;
        const Rect s = standardized();
        const Rect r{{s.origin.x + dx, s.origin.y + dy}, {s.size.width - 2 * dx, s.size.height - 2 * dy}};
        return r.size.width < 0 || r.size.height < 0 ? null() : r;
    }

    // Origin and size multiplied by the factors.
    Rect scaled(double sx, double sy) const {
        return {{origin.x * sx, origin.y * sy}, {size.width * sx, size.height * sy}};
    }

    // The common area; null when the rectangles do not meet (touching edges give an empty rectangle).
    Rect intersection(const Rect& other) const {
        if (isNull() || other.isNull()) return null();
        const Rect a = standardized(), b = other.standardized();
        const double x0 = std::max(a.minX(), b.minX()), y0 = std::max(a.minY(), b.minY());
        const double x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
        if (x1 < x0 || y1 < y0) return null();
        return {{x0, y0}, {x1 - x0, y1 - y0}};
    }

    // True when `inner` lies wholly inside this area (edges may coincide).
    bool contains(const Rect& inner) const {
        if (isNull() || inner.isNull()) return false;
        const Rect a = standardized(), b = inner.standardized();
        return b.minX() >= a.minX() && b.maxX() <= a.maxX() && b.minY() >= a.minY() && b.maxY() <= a.maxY();
    }

    // Equal as areas: both null, or equal once standardized.
    bool isSameArea(const Rect& other) const {
        if (isNull() || other.isNull()) return isNull() && other.isNull();
        return standardized() == other.standardized();
    }
};

}  // namespace quendrift
