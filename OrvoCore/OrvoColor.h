#pragma once

#include <QList>
#include <QMetaType>

// An immutable colour: a colour space and its components as stored. Copies share the
// component list. Two colours are equal when space and components are equal.
class OrvoColor {
public:
    enum class Space {
        SRGB,
        Gray,
    };

    OrvoColor() = default;
    OrvoColor(Space space, QList<double> components)
        : m_space(space), m_components(std::move(components)) {}

    static OrvoColor srgb(double red, double green, double blue, double alpha = 1.0)
    {
        return OrvoColor(Space::SRGB, {red, green, blue, alpha});
    }
    static OrvoColor gray(double white, double alpha = 1.0) { return OrvoColor(Space::Gray, {white, alpha}); }
    // Shared: every layer starts with one of these, and a template may hold many layers.
    static OrvoColor black()
    {
        static const OrvoColor shared = srgb(0, 0, 0, 1);
        return shared;
    }
    static OrvoColor white()
    {
        static const OrvoColor shared = srgb(1, 1, 1, 1);
        return shared;
    }

    Space space() const { return m_space; }
    const QList<double> &components() const { return m_components; }

    // Component-wise floating-point equality: a NaN component makes two colours unequal.
    friend bool operator==(const OrvoColor &a, const OrvoColor &b)
    {
        if (a.m_space != b.m_space || a.m_components.size() != b.m_components.size())
            return false;
        for (qsizetype i = 0; i < a.m_components.size(); ++i) {
            if (!(a.m_components[i] == b.m_components[i]))
                return false;
        }
        return true;
    }

private:
    Space m_space = Space::SRGB;
    QList<double> m_components{0.0, 0.0, 0.0, 1.0};
};
