#pragma once

#include <algorithm>

namespace vantel::platform {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// A rectangle in screen coordinates: origin plus size, as the window system reports it.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const Rect&) const = default;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }

    // True when the rectangle covers no area.
    bool isEmpty() const { return width <= 0 || height <= 0; }

    // True when `other` lies wholly inside this rectangle (edges may touch).
    bool contains(const Rect& other) const {
        return !isEmpty() && !other.isEmpty() && other.x >= x && other.y >= y && other.maxX() <= maxX() &&
               other.maxY() <= maxY();
    }

    // The common part of both rectangles; an empty rectangle when they do not overlap.
    Rect intersection(const Rect& other) const {
        const double left = std::max(x, other.x);
        const double top = std::max(y, other.y);
        const double right = std::min(maxX(), other.maxX());
        const double bottom = std::min(maxY(), other.maxY());
        if (right <= left || bottom <= top) {
            return Rect{};
        }
        return Rect{left, top, right - left, bottom - top};
    }
};

} // namespace vantel::platform
