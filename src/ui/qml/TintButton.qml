import QtQuick
import QtQuick.Controls.Basic

// A prominent button: white text on the tint, faded while disabled.
Button {
    id: button
    leftPadding: 12; rightPadding: 12; topPadding: 5; bottomPadding: 5
    contentItem: Label {
        textFormat: Text.PlainText
        text: button.text
        color: "white"
        font.pixelSize: 13
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitWidth: 28; implicitHeight: 28
        radius: 6
        color: dashboard.tint
        opacity: !button.enabled ? 0.35 : button.down ? 0.8 : 1
    }
}
