import QtQuick
import QtQuick.Controls.Basic

// A prominent button: white text on the tint, faded while disabled.
Button {
    id: button
    contentItem: Label {
        text: button.text
        color: "white"
        font.pixelSize: 13
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitWidth: 80; implicitHeight: 30
        radius: 6
        color: dashboard.tint
        opacity: !button.enabled ? 0.35 : button.down ? 0.8 : 1
    }
}
