import QtQuick
import QtQuick.Controls.Basic

// "외출 전 점검" at the foot of a device block: what the device finds if it connects while the user is
// away. At most one device's check is open; its lines are worked out afresh on every change.
Column {
    id: check
    objectName: "awayReadiness"
    property string deviceID
    readonly property var setup: dashboard.setup
    readonly property bool expanded: setup.awayCheckDeviceID === deviceID
    readonly property var lines: setup.readinessRevision, setup.readiness(deviceID)
    width: parent ? parent.width : 0
    spacing: 5

    // The disclosure: a chevron and the title, all in caption size.
    Disclosure {
        objectName: "awayCheckToggle"
        width: parent.width
        text: check.setup.texts.awayCheck
        expanded: check.expanded
        pixelSize: 12
        spacing: 5
        textColor: dashboard.tint
        onToggled: check.setup.setAwayCheck(check.deviceID, !check.expanded)
    }

    Column {
        objectName: "awayCheckLines"
        visible: check.expanded && check.lines.summary !== undefined
        width: parent.width
        spacing: 5
        topPadding: 5

        Row {
            objectName: "awayBlocker"
            visible: check.lines.blockerVisible === true
            spacing: 4
            width: parent.width
            Image {
                source: dashboard.icon("exclamationmark.circle")
                width: 12; height: 12
                sourceSize: Qt.size(24, 24)
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                textFormat: Text.PlainText
                text: check.lines.blocker || ""
                width: parent.width - 16
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: dashboard.secondary
            }
        }
        Label {
            textFormat: Text.PlainText
            objectName: "awaySummary"
            width: parent.width
            wrapMode: Text.Wrap
            text: check.lines.summary || ""
            font.pixelSize: 12
            color: dashboard.secondary
        }
        Repeater {
            model: check.lines.panels || []
            delegate: Label {
                textFormat: Text.PlainText
                objectName: "awayPanel"
                text: modelData
                font.pixelSize: 12
                color: dashboard.secondary
            }
        }
        TextEdit {
            objectName: "awayLocalAddress"
            visible: check.lines.localAddressVisible === true
            readOnly: true
            selectByMouse: true
            text: check.lines.localAddress || ""
            font.pixelSize: 12
            color: dashboard.secondary
        }
        TextEdit {
            objectName: "awayWebrtcAddress"
            visible: check.lines.relayLines === true
            readOnly: true
            selectByMouse: true
            text: check.lines.webrtcAddress || ""
            font.pixelSize: 12
            color: dashboard.secondary
        }
        Label {
            textFormat: Text.PlainText
            objectName: "awaySignalingStatus"
            visible: check.lines.relayLines === true && check.lines.signalingStatusVisible === true
            text: check.lines.signalingStatus || ""
            font.pixelSize: 12
            color: dashboard.secondary
        }
        Label {
            textFormat: Text.PlainText
            objectName: "awayViewerHint"
            visible: check.lines.relayLines === true
            width: parent.width
            wrapMode: Text.Wrap
            text: check.lines.viewerHint || ""
            font.pixelSize: 12
            color: dashboard.secondary
        }
        Button {
            objectName: "awayOpenRelaySettings"
            visible: check.lines.relayLines === false
            text: check.setup.texts.openRelaySettings
            font.pixelSize: 12
            onClicked: check.setup.openRelaySettings()
        }
        Label {
            textFormat: Text.PlainText
            objectName: "awayKeepAwake"
            width: parent.width
            wrapMode: Text.Wrap
            text: check.lines.keepAwake || ""
            font.pixelSize: 12
            color: dashboard.secondary
        }
    }
}
