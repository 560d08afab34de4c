import QtQuick
import QtQuick.Controls.Basic

// A compact bordered button for the rows of the cards; red text for a destructive one.
Button {
    id: button
    property bool destructive: false
    font.pixelSize: 12
    leftPadding: 10; rightPadding: 10; topPadding: 5; bottomPadding: 5
    palette.buttonText: !enabled ? "#a1a1a6" : destructive ? dashboard.red : dashboard.primary
    // Rows name devices and sources: the text is drawn as plain text.
    contentItem: Label {
        textFormat: Text.PlainText
        text: button.text
        font: button.font
        color: button.palette.buttonText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 28; implicitHeight: 28
        radius: 6
        color: button.down ? "#e4e9f0" : "white"
        border.color: dashboard.border
        opacity: button.enabled ? 1 : 0.55
    }
}
