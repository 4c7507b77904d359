#pragma once

#include "OrvoCore/OrvoGraphicLayer.h"
#include "OrvoCore/OrvoImageLayer.h"
#include "OrvoCore/OrvoNodeLayer.h"
#include "OrvoCore/OrvoStampLayer.h"
#include "OrvoCore/OrvoTextboxLayer.h"

#include <QtGlobal>

#include <variant>

// One layer of a template: exactly one of the five layer records.
class OrvoLayer {
public:
    enum class Kind {
        Graphic,
        Image,
        Textbox,
        Node,
        Stamp,
    };

    OrvoLayer(OrvoGraphicLayer layer) : m_payload(std::move(layer)) {}
    OrvoLayer(OrvoImageLayer layer) : m_payload(std::move(layer)) {}
    OrvoLayer(OrvoTextboxLayer layer) : m_payload(std::move(layer)) {}
    OrvoLayer(OrvoNodeLayer layer) : m_payload(std::move(layer)) {}
    OrvoLayer(OrvoStampLayer layer) : m_payload(std::move(layer)) {}

    Kind kind() const { return static_cast<Kind>(m_payload.index()); }

    // The payload's stacking number as written in the file.
    qint64 zindex() const
    {
        return std::visit([](const auto &layer) { return layer.zindex; }, m_payload);
    }
    QRectF frame() const
    {
        return std::visit([](const auto &layer) { return layer.frame; }, m_payload);
    }

    // The payload when the layer holds that case, else null.
    const OrvoGraphicLayer *graphic() const { return std::get_if<OrvoGraphicLayer>(&m_payload); }
    const OrvoImageLayer *image() const { return std::get_if<OrvoImageLayer>(&m_payload); }
    const OrvoTextboxLayer *textbox() const { return std::get_if<OrvoTextboxLayer>(&m_payload); }
    const OrvoNodeLayer *node() const { return std::get_if<OrvoNodeLayer>(&m_payload); }
    const OrvoStampLayer *stamp() const { return std::get_if<OrvoStampLayer>(&m_payload); }

private:
    // The alternatives stand in the order of Kind.
    std::variant<OrvoGraphicLayer, OrvoImageLayer, OrvoTextboxLayer, OrvoNodeLayer, OrvoStampLayer> m_payload;
};

// Every member keeps no pointer into itself, so a list of layers grows by moving its memory:
// a template of many layers then costs no copy of each layer per growth.
Q_DECLARE_TYPEINFO(OrvoLayer, Q_RELOCATABLE_TYPE);
