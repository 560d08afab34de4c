import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl

// A compact bordered button for the rows of the cards; red text for a destructive one.
Button {
    id: button
    property bool destructive: false
    font.pixelSize: 12
    leftPadding: 10; rightPadding: 10; topPadding: 5; bottomPadding: 5
    palette.buttonText: !enabled ? "#a1a1a6" : destructive ? dashboard.red : dashboard.primary
    // Rows name devices and sources: the text is drawn as plain text; an icon-only button draws its
    // icon alone, tinted like the text.
    contentItem: Item {
        implicitWidth: glyph.visible ? glyph.implicitWidth : words.implicitWidth
        implicitHeight: glyph.visible ? glyph.implicitHeight : words.implicitHeight
        IconLabel {
            id: glyph
            anchors.fill: parent
            visible: button.display === AbstractButton.IconOnly
            display: AbstractButton.IconOnly
            icon: button.icon
            color: button.palette.buttonText
        }
        Label {
            id: words
            anchors.fill: parent
            visible: !glyph.visible
            textFormat: Text.PlainText
            text: button.text
            font: button.font
            color: button.palette.buttonText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }
    background: Rectangle {
        implicitWidth: 28; implicitHeight: 28
        radius: 6
        color: button.down ? "#e4e9f0" : "white"
        border.color: dashboard.border
        opacity: button.enabled ? 1 : 0.55
    }
}
