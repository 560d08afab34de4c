import QtQuick
import QtQuick.Controls.Basic

// The frame of every card: a title with its symbol, then the content, on a rounded fill with an outline.
Item {
    id: card
    property string title
    property string icon
    property bool emphasized: false
    default property alias content: body.data

    implicitHeight: layout.implicitHeight + 30

    Rectangle {
        anchors.fill: parent
        radius: 13
        color: card.emphasized ? dashboard.tintFill : dashboard.surface
    }
    Rectangle {
        anchors.fill: parent
        radius: 13
        color: "transparent"
        border.width: 1
        border.color: card.emphasized ? dashboard.tintOutline : dashboard.border
    }

    Column {
        id: layout
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 15 }
        spacing: 10

        Row {
            objectName: "cardTitle"
            spacing: 7
            Image {
                source: card.icon
                width: 17; height: 17
                sourceSize: Qt.size(34, 34)
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                textFormat: Text.PlainText
                objectName: "cardTitleText"
                text: card.title
                font.pixelSize: 17
                font.weight: Font.DemiBold
                color: dashboard.primary
                Accessible.role: Accessible.Heading
            }
        }
        Column {
            id: body
            width: parent.width
            spacing: 6
        }
    }
}
