import QtQuick
import QtQuick.Controls.Basic

// The title of a disclosure group: a chevron and the title. The whole line toggles, the words
// included, from the pointer and from the keyboard (Space or Return while it has the focus).
Item {
    id: disclosure
    property string text
    property bool expanded: false
    property int pixelSize: 14
    property color textColor: dashboard.primary
    property int spacing: 6
    signal toggled()

    implicitWidth: line.implicitWidth
    implicitHeight: line.implicitHeight
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: disclosure.toggled()
    Keys.onSpacePressed: disclosure.toggled()
    Keys.onReturnPressed: disclosure.toggled()
    Keys.onEnterPressed: disclosure.toggled()

    Row {
        id: line
        spacing: disclosure.spacing
        Label { textFormat: Text.PlainText; text: disclosure.expanded ? "▾" : "▸"; font.pixelSize: disclosure.pixelSize; color: dashboard.tint }
        Label {
            textFormat: Text.PlainText
            objectName: "disclosureTitle"
            text: disclosure.text
            font.pixelSize: disclosure.pixelSize
            color: disclosure.textColor
        }
    }
    Rectangle {
        visible: disclosure.activeFocus
        anchors { fill: line; margins: -3 }
        radius: 4
        color: "transparent"
        border.color: dashboard.tint
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: disclosure.toggled()
    }
}
