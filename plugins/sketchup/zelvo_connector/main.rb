# Zelvo Connector extension for SketchUp.
#
# Serves the Zelvo connector over a framed TCP link on 127.0.0.1: a client proves
# itself with the token this extension writes to a private file at start, then
# sends execute_ruby, get_model_info and capture_viewport requests. SketchUp's
# Ruby interface may only be used on its main thread, so there are no threads: a
# repeating UI timer accepts connections and moves bytes without blocking.
require 'socket'
require 'json'
require 'base64'
require 'fileutils'
require 'securerandom'
require 'stringio'
require 'tmpdir'

module ZelvoConnector
  # Only this module's own PORT counts: a top-level PORT of another extension must not.
  PORT = 1997 unless const_defined?(:PORT, false)
  MAX_FRAME = 64 * 1024 * 1024
  POLL_SECONDS = 0.05
  TEXT_LIMIT = 20_000
  LIST_LIMIT = 100
  UNITS = %w[inches feet millimeters centimeters meters yards].freeze
  HELLO_MAX = 1024
  HELLO_SECONDS = 5
  MAX_CLIENTS = 8
  WINDOWS = !(RUBY_PLATFORM =~ /mswin|mingw/).nil?

  UNAUTHORIZED = "This connection didn't start with the Zelvo connector's token.".freeze
  NO_MODEL = 'No model is open in SketchUp. Open or create one first.'.freeze

  # One connection, with the bytes still to parse and the reply bytes still to send.
  class Client
    attr_reader :socket, :opened
    attr_accessor :authorized

    def initialize(socket)
      @socket = socket
      @input = String.new(encoding: Encoding::BINARY)
      @output = String.new(encoding: Encoding::BINARY)
      @closing = false
      @authorized = false
      @opened = Process.clock_gettime(Process::CLOCK_MONOTONIC)
    end

    # A stranger may only send a hello; a large frame must wait for the token.
    def limit
      @authorized ? MAX_FRAME : HELLO_MAX
    end

    def expired?
      !@authorized && Process.clock_gettime(Process::CLOCK_MONOTONIC) - @opened > HELLO_SECONDS
    end

    # Reads what has arrived; false once the peer has closed. Reading stops once a
    # largest frame is buffered, so a client cannot make us hoard memory.
    def fill
      while @input.bytesize < 4 + limit
        chunk = @socket.read_nonblock(65_536, exception: false)
        return true if chunk.is_a?(Symbol)
        return false if chunk.nil?
        @input << chunk
      end
      true
    end

    # The next whole frame body as UTF-8 text, or nil while it is still arriving.
    def next_frame
      return nil if @input.bytesize < 4
      length = @input.byteslice(0, 4).unpack('N').first
      raise IOError, 'frame too large' if length > limit
      return nil if @input.bytesize < 4 + length
      body = @input.byteslice(4, length).force_encoding(Encoding::UTF_8)
      @input = @input.byteslice(4 + length, @input.bytesize - 4 - length)
      body
    end

    def reply(text, close_after: false)
      bytes = text.b
      @output << [bytes.bytesize].pack('N') << bytes
      @closing = close_after
      flush
    end

    # What the socket does not take now goes out on later ticks.
    def flush
      until @output.empty?
        written = @socket.write_nonblock(@output, exception: false)
        return if written.is_a?(Symbol) || written.zero?
        @output = @output.byteslice(written, @output.bytesize - written)
      end
    end

    def sending?
      !@output.empty?
    end

    def done?
      @closing && @output.empty?
    end

    def close
      @socket.close
    rescue IOError, SystemCallError
      nil
    end
  end

  def self.token_path
    root = WINDOWS ? ENV['APPDATA'].to_s : File.join(Dir.home, 'Library', 'Application Support')
    File.join(root, 'Zelvo', 'sketchup.token')
  end

  def self.write_token
    path = token_path
    folder = File.dirname(path)
    FileUtils.mkdir_p(folder)
    File.chmod(0o700, folder) unless WINDOWS
    temporary = "#{path}.#{Process.pid}"
    File.open(temporary, File::WRONLY | File::CREAT | File::TRUNC, 0o600) do |file|
      # The file may have existed with a wider mode: narrow it before the token goes in.
      file.chmod(0o600) unless WINDOWS
      file.write(@token)
    end
    File.rename(temporary, path)
  end

  def self.start
    return if @server
    server = nil
    begin
      server = Socket.new(:INET, :STREAM)
      server.setsockopt(:SOCKET, :REUSEADDR, true) unless WINDOWS
      # Bind before the token is written, so a second SketchUp that cannot have the
      # port never replaces the token of the one that has it; listen only once the
      # token is there, so the connector never connects before it can read it.
      server.bind(Addrinfo.tcp('127.0.0.1', PORT))
      @token = SecureRandom.hex(32)
      write_token
      server.listen(8)
    rescue SystemCallError => e
      close_quietly(server) if server
      puts "Zelvo connector: could not listen on port #{PORT} (#{e.message})."
      return
    end
    @server = server
    @clients = []
    @busy = false
    UI.start_timer(POLL_SECONDS, true) { poll }
  end

  def self.poll
    # A command that opens a dialog lets SketchUp fire the timer again before it returns.
    return if @busy
    @busy = true
    begin
      # Clients already connected go first, so a hello that has arrived is served
      # before newcomers are let in; the newcomers are then served in the same tick.
      @clients.dup.each { |client| serve(client) }
      accept_clients.each { |client| serve(client) }
    ensure
      @busy = false
    end
  end

  # Takes waiting connections into the slots; answers the clients it added.
  def self.accept_clients
    accepted = []
    MAX_CLIENTS.times do
      # Room is made only by a stranger that was served before and had no good
      # hello then: one accepted in this same tick has not had its chance, and
      # may be the connector itself. While every stranger is that new, further
      # connections wait in the listening queue.
      stale = nil
      if @clients.size >= MAX_CLIENTS
        strangers = @clients.reject(&:authorized)
        stale = strangers.find { |client| !accepted.include?(client) }
        break if !strangers.empty? && stale.nil?
      end
      accepted_socket = begin
        @server.accept_nonblock(exception: false)
      rescue SystemCallError
        break
      end
      break if accepted_socket.is_a?(Symbol)
      socket = accepted_socket.first
      if @clients.size >= MAX_CLIENTS
        if stale.nil?
          close_quietly(socket) # every slot holds an authorised client
          next
        end
        drop(stale)
      end
      client = Client.new(socket)
      @clients << client
      accepted << client
    end
    accepted
  end

  def self.serve(client)
    client.flush
    if client.done? || client.expired?
      drop(client)
      return
    end
    # No new request before the last reply has gone.
    return if client.sending?
    unless client.fill
      drop(client)
      return
    end
    frame = client.next_frame
    return if frame.nil?
    if client.authorized
      reply = handle(frame)
      keep = true
    else
      reply, keep = hello(client, frame)
    end
    client.reply(encode(reply), close_after: !keep)
  rescue IOError, SystemCallError
    drop(client)
  end

  def self.encode(reply)
    JSON.generate(reply)
  rescue StandardError => e
    JSON.generate('status' => 'error', 'message' => "The reply couldn't be encoded (#{e.class}).")
  end

  def self.drop(client)
    client.close
    @clients.delete(client)
  end

  def self.close_quietly(socket)
    socket.close
  rescue IOError, SystemCallError
    nil
  end

  # Compares every byte whatever the first difference, so the time taken leaks nothing.
  def self.token_matches?(given)
    return false unless given.is_a?(String) && @token
    expected = @token.b
    given = given.b
    return false unless given.bytesize == expected.bytesize
    difference = 0
    expected.bytes.zip(given.bytes) { |a, b| difference |= a ^ b }
    difference.zero?
  end

  def self.hello(client, frame)
    request = JSON.parse(frame)
    if request.is_a?(Hash) && request['type'] == 'hello' && token_matches?(request['token'])
      client.authorized = true
      [{ 'status' => 'success', 'result' => {} }, true]
    else
      [{ 'status' => 'error', 'code' => 'unauthorized', 'message' => UNAUTHORIZED }, false]
    end
  rescue StandardError
    [{ 'status' => 'error', 'code' => 'unauthorized', 'message' => 'Invalid hello.' }, false]
  end

  def self.handle(frame)
    request = JSON.parse(frame)
    params = request['params'] || {}
    type = request['type']
    result =
      case type
      when 'execute_ruby' then execute_ruby(params['code'].to_s)
      when 'get_model_info' then model_info
      when 'capture_viewport' then capture_viewport(params)
      else return { 'status' => 'error', 'message' => "Unknown command: #{type}" }
      end
    { 'status' => 'success', 'result' => result }
  rescue StandardError => e
    { 'status' => 'error', 'message' => e.message }
  end

  def self.active_model
    Sketchup.active_model || raise(NO_MODEL)
  end

  # A scope of its own, so the code sees none of this module's locals.
  def self.fresh_scope
    Object.new.instance_eval { binding }
  end

  def self.execute_ruby(code)
    model = active_model
    scope = fresh_scope
    scope.local_variable_set(:model, model)
    printed = StringIO.new
    previous = $stdout
    $stdout = printed
    begin
      model.start_operation('Zelvo', true)
      begin
        value = scope.eval(code, '(zelvo)')
        # Built before the commit, so an inspect that raises still rolls back.
        result = { 'success' => true, 'result' => clip(value.inspect), 'output' => clip(printed.string) }
        model.commit_operation
        result
      rescue Exception => e # also syntax errors and exit, which would end the timer
        model.abort_operation
        lines = (e.backtrace || []).select { |line| line.start_with?('(zelvo)') }.first(10)
        { 'success' => false, 'error' => "#{e.class}: #{e.message}", 'backtrace' => lines,
          'output' => clip(printed.string) }
      end
    ensure
      $stdout = previous
    end
  end

  def self.clip(text)
    text = text.to_s
    text = if text.encoding == Encoding::UTF_8
             text.scrub
           else
             text.encode(Encoding::UTF_8, invalid: :replace, undef: :replace)
           end
    return text if text.length <= TEXT_LIMIT
    "#{text[0, TEXT_LIMIT]}... (#{text.length} characters, cut)"
  end

  def self.instance?(entity)
    entity.is_a?(Sketchup::Group) || entity.is_a?(Sketchup::ComponentInstance)
  end

  def self.units_name(model)
    index = model.options['UnitsOptions']['LengthUnit']
    index.is_a?(Integer) && index >= 0 && index < UNITS.size ? UNITS[index] : 'inches'
  end

  def self.model_info
    model = active_model
    entities = model.entities.to_a
    instances = entities.select { |entity| instance?(entity) }
    listed = instances.first(LIST_LIMIT)
    {
      'title' => model.title,
      'path' => model.path,
      'units' => units_name(model),
      'lengths' => 'Lengths and points below are in millimeters.',
      'bounds' => box(model.bounds),
      'top_level' => {
        'faces' => entities.count { |entity| entity.is_a?(Sketchup::Face) },
        'edges' => entities.count { |entity| entity.is_a?(Sketchup::Edge) },
        'groups' => entities.count { |entity| entity.is_a?(Sketchup::Group) },
        'component_instances' => entities.count { |entity| entity.is_a?(Sketchup::ComponentInstance) }
      },
      'instances' => listed.map { |entity| describe(entity) },
      'instances_listed' => "#{listed.size} of #{instances.size}",
      'definitions' => model.definitions.count { |definition| !definition.image? },
      'materials' => model.materials.first(LIST_LIMIT).map(&:name),
      'tags' => model.layers.first(LIST_LIMIT).map(&:name),
      'scenes' => model.pages.first(LIST_LIMIT).map(&:name),
      'selection' => model.selection.first(LIST_LIMIT).map { |entity| describe(entity) },
      'find_by_id' => 'model.find_entity_by_persistent_id(id) returns an entity by the persistent_id listed here.'
    }
  end

  def self.describe(entity)
    info = { 'type' => entity.typename, 'persistent_id' => entity.persistent_id }
    info['tag'] = entity.layer.name if entity.respond_to?(:layer) && entity.layer
    if instance?(entity)
      info['name'] = entity.name unless entity.name.empty?
      info['definition'] = entity.definition.name if entity.is_a?(Sketchup::ComponentInstance)
      info['material'] = entity.material.name if entity.material
      info['bounds'] = box(entity.bounds)
    end
    info
  end

  def self.box(bounds)
    return nil if bounds.empty?
    { 'min' => point(bounds.min), 'max' => point(bounds.max) }
  end

  def self.point(point)
    [point.x, point.y, point.z].map { |length| length.to_mm.round(3) }
  end

  def self.capture_viewport(params)
    view = active_model.active_view
    longest = params['max_size']
    longest = longest ? longest.to_i : 1600
    longest = [[longest, 256].max, 4096].min
    # Never larger than the view itself.
    scale = [longest.to_f / [view.vpwidth, view.vpheight].max, 1.0].min
    width = (view.vpwidth * scale).round
    height = (view.vpheight * scale).round
    # A private folder: a predictable name in the shared temporary folder could be planted.
    Dir.mktmpdir('zelvo-sketchup-') do |folder|
      path = File.join(folder, "zelvo-sketchup-#{Process.pid}.png")
      view.write_image(filename: path, width: width, height: height, antialias: true)
      data = File.binread(path)
      File.delete(path)
      { 'image_data' => Base64.strict_encode64(data), 'width' => width, 'height' => height }
    end
  end
end

ZelvoConnector.start
