#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace quendrift::platform {

// Points and sizes of the global display space (points, origin at the top left of the main display)
// and of pictures (pixels). Plain doubles, compared exactly.
struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// A rectangle with the rules of the platform's rectangle arithmetic: a negative width or height
// extends the other way (standardized before any comparison), the null rectangle stands for "no
// rectangle" (an empty intersection), and equality compares standardized rectangles.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    static Rect null() {
        constexpr double inf = std::numeric_limits<double>::infinity();
        return {inf, inf, 0, 0};
    }

    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }

    bool isNull() const { return std::isinf(x) || std::isinf(y); }
    // Null, or without area.
    bool isEmpty() const { return isNull() || width == 0 || height == 0; }

    double minX() const { return std::min(x, x + width); }
    double maxX() const { return std::max(x, x + width); }
    double minY() const { return std::min(y, y + height); }
    double maxY() const { return std::max(y, y + height); }

    Rect standardized() const {
        if (isNull()) return *this;
        return {minX(), minY(), std::abs(width), std::abs(height)};
    }

    // Grows (negative d) or shrinks (positive d) the rectangle on every side; null when nothing is left.
    Rect insetBy(double dx, double dy) const {
        if (isNull()) return *this;
        Rect r = standardized();
        r = {r.x + dx, r.y + dy, r.width - 2 * dx, r.height - 2 * dy};
        return r.width < 0 || r.height < 0 ? null() : r;
    }

    // Origin and size multiplied by the factors.
    Rect scaled(double sx, double sy) const { return {x * sx, y * sy, width * sx, height * sy}; }

    // The common part of two rectangles; null when they do not overlap (touching edges give an
    // empty, non-null rectangle).
    Rect intersection(const Rect& other) const {
        if (isNull() || other.isNull()) return null();
        double x0 = std::max(minX(), other.minX());
        double y0 = std::max(minY(), other.minY());
        double x1 = std::min(maxX(), other.maxX());
        double y1 = std::min(maxY(), other.maxY());
        if (x1 < x0 || y1 < y0) return null();
        return {x0, y0, x1 - x0, y1 - y0};
    }

    // True when `inner` lies wholly inside this rectangle (edges may coincide).
    bool contains(const Rect& inner) const {
        if (isNull() || inner.isNull()) return false;
        return inner.minX() >= minX() && inner.maxX() <= maxX() && inner.minY() >= minY() &&
               inner.maxY() <= maxY();
    }

    bool isFinite() const {
        return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
    }

    friend bool operator==(const Rect& a, const Rect& b) {
        if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
        Rect sa = a.standardized(), sb = b.standardized();
        return sa.x == sb.x && sa.y == sb.y && sa.width == sb.width && sa.height == sb.height;
    }
};

}  // namespace quendrift::platform
