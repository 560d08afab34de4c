import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// "브라우저 공유": the panel picked for a browser guest, its preview and the guest controls.
Card {
    id: card
    objectName: "browserGuestCard"
    readonly property var guest: dashboard.guest
    readonly property var model: guest.card
    visible: model.visible
    title: guest.texts.card
    icon: dashboard.icon("person.crop.rectangle")

    RowLayout {
        width: parent.width
        Label {
            textFormat: Text.PlainText
            objectName: "guestScopeName"
            text: card.model.name
            font.pixelSize: 15
            font.weight: Font.DemiBold
            color: dashboard.primary
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Button {
            objectName: "guestClose"
            text: card.guest.texts.close
            palette.buttonText: dashboard.red
            onClicked: card.guest.close()
        }
    }
    Label {
        textFormat: Text.PlainText
        objectName: "guestScopeLine"
        text: card.model.scopeLine
        font.pixelSize: 12
        color: dashboard.secondary
    }

    GuestPreview {
        visible: card.model.previewReady
        anchors.horizontalCenter: parent.horizontalCenter
    }
    Row {
        objectName: "guestPreviewPending"
        visible: !card.model.previewReady
        spacing: 8
        BusyIndicator { running: parent.visible; width: 18; height: 18 }
        Label { textFormat: Text.PlainText; text: card.guest.texts.previewPending; font.pixelSize: 12; color: dashboard.secondary }
    }

    Button {
        objectName: "guestInvite"
        visible: card.model.inviteButtonVisible
        enabled: card.model.inviteEnabled
        text: card.guest.texts.invite
        onClicked: card.guest.invite()
    }

    // The guest controls, once an invitation exists.
    Label {
        textFormat: Text.PlainText
        objectName: "guestStatus"
        visible: card.model.controlsVisible
        width: parent.width
        text: card.model.status
        wrapMode: Text.Wrap
        font.pixelSize: 13
        color: dashboard.secondary
    }
    RowLayout {
        objectName: "guestInviteRow"
        visible: card.model.controlsVisible && card.model.inviteRowVisible
        spacing: 12
        Rectangle {
            objectName: "guestInviteQr"
            visible: card.guest.inviteQr !== ""
            implicitWidth: 128; implicitHeight: 128
            color: "white"
            Accessible.role: Accessible.Graphic
            Accessible.name: card.guest.texts.inviteQr
            Image {
                anchors.centerIn: parent
                width: 112; height: 112
                source: card.guest.inviteQr
                sourceSize: Qt.size(448, 448)
                smooth: false
            }
        }
        Button {
            objectName: "guestCopyInvite"
            text: card.guest.texts.copyInvite
            onClicked: card.guest.copyInviteLink()
        }
    }
    RowLayout {
        objectName: "guestApproveRow"
        visible: card.model.controlsVisible && card.model.approveRowVisible
        width: parent.width
        Label {
            textFormat: Text.PlainText
            objectName: "guestRequest"
            text: card.model.requestText
            maximumLineCount: 1
            elide: Text.ElideRight
            font.pixelSize: 15
            color: dashboard.primary
            Layout.fillWidth: true
        }
        Button {
            id: approve
            objectName: "guestApprove"
            text: card.guest.texts.approve
            onClicked: card.guest.approve()
            contentItem: Label {
                textFormat: Text.PlainText
                text: approve.text
                color: "white"
                font.pixelSize: 13
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle { implicitWidth: 96; implicitHeight: 30; radius: 6; color: dashboard.tint }
        }
    }

    // While the guest's video flows: freeze and marks, then the voice call.
    RowLayout {
        objectName: "guestFreezeRow"
        visible: card.model.controlsVisible && card.model.liveRowsVisible
        spacing: 8
        PlainButton {
            objectName: "guestFreeze"
            text: card.model.freezeText
            onClicked: card.guest.toggleFreeze()
        }
        Button {
            objectName: "guestClearMarks"
            visible: card.model.frozenRowsVisible
            text: card.guest.texts.clearMarks
            onClicked: card.guest.clearMarks()
        }
        Label {
            textFormat: Text.PlainText
            objectName: "guestMarkHint"
            visible: card.model.frozenRowsVisible
            text: card.guest.texts.markHint
            font.pixelSize: 12
            color: dashboard.secondary
        }
    }
    RowLayout {
        objectName: "guestCallLinkRow"
        visible: card.model.controlsVisible && card.model.callLinkRowVisible
        spacing: 8
        Button {
            objectName: "guestSendOwnerLink"
            visible: card.model.sendOwnerLinkVisible
            text: card.guest.texts.sendOwnerLink
            onClicked: card.guest.sendOwnerLink()
        }
        Button {
            objectName: "guestCopyOwnerLink"
            text: card.guest.texts.copyOwnerLink
            onClicked: card.guest.copyOwnerLink()
        }
    }
    Label {
        textFormat: Text.PlainText
        objectName: "guestOwnerLinkHint"
        visible: card.model.controlsVisible && card.model.callLinkRowVisible
        text: card.guest.texts.ownerLinkHint
        font.pixelSize: 12
        color: dashboard.secondary
    }
    PlainButton {
        objectName: "guestCall"
        visible: card.model.controlsVisible && card.model.liveRowsVisible
        enabled: card.model.callButtonEnabled
        text: card.model.callButtonText
        onClicked: card.guest.inviteCall()
    }
    Label {
        textFormat: Text.PlainText
        objectName: "guestCallNotice"
        visible: card.model.controlsVisible && card.model.liveRowsVisible && card.model.callNoticeVisible
        width: parent.width
        wrapMode: Text.Wrap
        text: card.model.callNotice
        font.pixelSize: 12
        color: dashboard.secondary
    }
}
