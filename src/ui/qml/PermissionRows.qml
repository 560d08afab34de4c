import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The two permission rows: granted, or a button that asks for the permission.
Column {
    id: rows
    readonly property var setup: dashboard.setup
    width: parent ? parent.width : 0
    spacing: 6

    Repeater {
        model: rows.setup.permissions
        delegate: RowLayout {
            objectName: "permissionRow"
            width: rows.width
            Label {
                textFormat: Text.PlainText
                objectName: "permissionTitle"
                text: modelData.title
                font.pixelSize: 14
                color: dashboard.primary
                Layout.fillWidth: true
            }
            Row {
                objectName: "permissionGranted"
                visible: modelData.granted
                spacing: 4
                Image {
                    source: dashboard.icon("checkmark.circle.fill")
                    width: 13; height: 13
                    sourceSize: Qt.size(26, 26)
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label { textFormat: Text.PlainText; text: rows.setup.texts.granted; font.pixelSize: 12; color: dashboard.tint }
            }
            Button {
                objectName: "permissionGrant"
                visible: !modelData.granted
                text: rows.setup.texts.grant
                Accessible.name: modelData.accessibleName
                onClicked: rows.setup.requestPermission(modelData.kind)
            }
        }
    }
}
