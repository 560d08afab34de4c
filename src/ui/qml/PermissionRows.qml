import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The two permission rows: each with what grants it on this desktop, granted or not. Nothing here
// can grant one, so there is no button: the coordinator reads both again while one is missing.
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
            Column {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    textFormat: Text.PlainText
                    objectName: "permissionTitle"
                    text: modelData.title
                    font.pixelSize: 14
                    color: dashboard.primary
                }
                Label {
                    textFormat: Text.PlainText
                    objectName: "permissionGrantedBy"
                    width: parent.width
                    text: modelData.grantedBy
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: dashboard.secondary
                }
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
            Label {
                textFormat: Text.PlainText
                objectName: "permissionMissing"
                visible: !modelData.granted
                text: rows.setup.texts.notGranted
                font.pixelSize: 12
                color: dashboard.red
            }
        }
    }
}
