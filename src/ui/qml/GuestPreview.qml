import QtQuick

// The preview of the panel picked for a browser guest: the picture at its own aspect ratio, the marks
// and the guest's pointer over it. The pointer over the picture goes to the guest, a click marks it.
Item {
    id: preview
    objectName: "guestPreview"
    readonly property var guest: dashboard.guest
    // The picture's own aspect ratio, fitted into the width offered and at most 360 points high.
    readonly property real aspect: picture.implicitHeight > 0 ? picture.implicitWidth / picture.implicitHeight : 16 / 9
    property real availableWidth: parent ? parent.width : 0
    width: Math.min(availableWidth, 360 * aspect)
    height: width / aspect
    clip: true
    Accessible.role: Accessible.Graphic
    Accessible.name: guest.card.previewLabel

    Image {
        id: picture
        objectName: "guestPicture"
        anchors.fill: parent
        source: guest.preview
        fillMode: Image.Stretch
        cache: false
        asynchronous: false
    }

    Repeater {
        model: guest.marks
        delegate: Rectangle {
            objectName: "guestMark"
            width: 10; height: 10; radius: 5
            color: "#ff9500"
            x: modelData.x * preview.width - width / 2
            y: modelData.y * preview.height - height / 2
        }
    }

    Image {
        objectName: "guestPointer"
        visible: guest.pointerVisible
        source: dashboard.icon("cursorarrow.rays")
        width: 22; height: 22
        sourceSize: Qt.size(40, 40)
        x: guest.pointerX * preview.width - width / 2
        y: guest.pointerY * preview.height - height / 2
    }

    MouseArea {
        objectName: "guestPreviewArea"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton
        // Entering reports a position as well as every move after it.
        onEntered: guest.hover(mouseX, mouseY, width, height)
        onPositionChanged: (mouse) => guest.hover(mouse.x, mouse.y, width, height)
        onClicked: (mouse) => guest.click(mouse.x, mouse.y, width, height)
    }
}
